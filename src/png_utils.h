// CPU-side image buffers in the compositor's layout.
#pragma once

#include <cstdint>

#include "dispmanx/dispmanx.h"

struct RGBA8_T {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t alpha;
};

struct IMAGE_T_;
typedef struct IMAGE_T_ IMAGE_T;

struct IMAGE_T_ {
  VC_IMAGE_TYPE_T type;
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t alignedHeight;
  uint16_t bitsPerPixel;
  uint32_t size;
  void* buffer;
  void (*setPixelDirect)(IMAGE_T*, int32_t, int32_t, const RGBA8_T*);
  void (*getPixelDirect)(IMAGE_T*, int32_t, int32_t, RGBA8_T*);
  void (*setPixelIndexed)(IMAGE_T*, int32_t, int32_t, int8_t);
  void (*getPixelIndexed)(IMAGE_T*, int32_t, int32_t, int8_t*);
};

struct IMAGE_LAYER_T {
  IMAGE_T image;
  VC_RECT_T bmpRect;
  VC_RECT_T srcRect;
  VC_RECT_T dstRect;
  int32_t layer;
  DISPMANX_RESOURCE_HANDLE_T resource;
  DISPMANX_ELEMENT_HANDLE_T element;
};

// Sets up `image` and allocates its zero-filled buffer. False (with a line on stderr) for an
// unknown type; exits with status 1 when memory is exhausted.
bool initImage(IMAGE_T* image, VC_IMAGE_TYPE_T type, int32_t width, int32_t height, bool dither);
// Releases the buffer and zeroes the image; harmless on a zeroed image.
void destroyImage(IMAGE_T* image);
