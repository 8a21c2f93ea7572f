// Colour wash, PNG overlay element and master dimmer, 1080 variant.
#include "dim_color.h"

#include "overlay_layers.h"

int dim_color_init() { return overlay_init(OverlayVariant::V1080); }

void* update_dim_color(void*) { overlay_loop(OverlayVariant::V1080); }
