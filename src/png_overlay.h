// PNG overlay: the PNG reader, file resolution and the loader thread.
#pragma once

#include "png_utils.h"

// Reads the PNG at `file` into `image` (which must hold no buffer). True on success.
bool loadPng(IMAGE_T* image, const char* file);
void get_png_filename();
void get_png_filename_720();
// Loader threads (1080 and 720 variants); never return.
void* update_png(void* ptr);
void* update_png_720(void* ptr);
