// Colour wash, PNG overlay element and master dimmer, 720 variant.
#include "dim_color720.h"

#include "overlay_layers.h"

int dim_color_init720() { return overlay_init(OverlayVariant::V720); }

void* update_dim_color720(void*) { overlay_loop(OverlayVariant::V720); }
