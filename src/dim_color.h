// Colour wash, PNG overlay element and master dimmer, 1080 variant.
#pragma once

// Builds the overlay elements; 0 on success, an assertion on any failure. Main thread, once.
int dim_color_init();
// Overlay update loop thread; never returns.
void* update_dim_color(void* threadid);
