// Colour wash, PNG overlay element and master dimmer, 720 variant.
#pragma once

int dim_color_init720();
void* update_dim_color720(void* threadid);
