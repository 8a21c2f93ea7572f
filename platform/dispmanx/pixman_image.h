// An owning pointer to a pixman image: the image is unreferenced when the pointer goes. Any
// thread; a pixman image itself is used by one thread at a time.
#pragma once

#include <pixman.h>

#include <memory>

namespace vt::dispmanx {

struct PixmanImageUnref {
  // Drops the reference `image` (may be null) held.
  void operator()(pixman_image_t* image) const {
    if (image) pixman_image_unref(image);
  }
};
// Owns one reference to a pixman image; null when pixman could not make it.
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageUnref>;

}  // namespace vt::dispmanx
