// PNG overlay: the PNG reader, the number-to-file rule and the loader thread of both variants.
#include "png_overlay.h"

#include <png.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "defines.h"
#include "io/board.h"
#include "media_resolve.h"
#include "monitor/status.h"
#include "names.h"
#include "player_lines.h"

namespace {

constexpr size_t kPathSize = PATH_SIZE;
static_assert(kPathSize == media_resolve::kPathSize, "the scan and the loader share one path size");

// Loader state, shared by both variants (only one runs).
char filename[kPathSize];
uint8_t new_select = 0;
uint8_t current_select = 0;

void set_filename(const char* path) { std::snprintf(filename, sizeof filename, "%s", path); }

// No overlay is larger than a display; this bounds what a header may make us allocate.
constexpr png_uint_32 kMaxPngSide = 4096;
// Ancillary chunks are read into memory whole (compressed ones inflated); none we read is bigger.
constexpr png_alloc_size_t kMaxChunkBytes = 1u << 20;
// Ancillary chunks the overlay never uses, skipped unread: compressed text and ICC profiles are the
// inflation bombs, and stored text would pile up for the life of the read.
constexpr char kSkippedChunks[] = "iCCP\0iTXt\0sPLT\0tEXt\0zTXt\0eXIf";  // five bytes each

// `want` VC_IMAGE_MIN reads the file's own type (RGBA32 with alpha or tRNS, else RGB888); RGBA32
// or RGB888 converts to that type as the rows are read.
bool read_png(IMAGE_T* image, const char* file, VC_IMAGE_TYPE_T want) {
  FILE* volatile fp = io::fopen(file, "rb");
  if (!fp) {
    printf("%s\n", player_lines::kPngOpenFailure);
    return false;
  }
  png_structp png_ptr = png_create_read_struct("1.6.16", nullptr, nullptr, nullptr);
  if (!png_ptr) {
    fclose(fp);
    return false;
  }
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (!info_ptr) {
    png_destroy_read_struct(&png_ptr, nullptr, nullptr);
    fclose(fp);
    return false;
  }
  png_bytep* volatile row_pointers = nullptr;
  if (setjmp(png_jmpbuf(png_ptr))) {
    png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
    if (row_pointers) free(row_pointers);
    fclose(fp);
    return false;
  }
  png_set_user_limits(png_ptr, kMaxPngSide, kMaxPngSide);
  png_set_chunk_malloc_max(png_ptr, kMaxChunkBytes);
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(kSkippedChunks),
                              int(sizeof kSkippedChunks / 5));
  png_init_io(png_ptr, fp);
  png_read_info(png_ptr, info_ptr);

  const int colour_type = png_get_color_type(png_ptr, info_ptr);
  const int bit_depth = png_get_bit_depth(png_ptr, info_ptr);
  const bool trns = png_get_valid(png_ptr, info_ptr, PNG_INFO_tRNS) != 0;
  const bool alpha = (colour_type & PNG_COLOR_MASK_ALPHA) || trns;
  const VC_IMAGE_TYPE_T own = alpha ? VC_IMAGE_RGBA32 : VC_IMAGE_RGB888;
  const VC_IMAGE_TYPE_T type = want ? want : own;
  if (type != VC_IMAGE_RGBA32 && type != VC_IMAGE_RGB888) png_error(png_ptr, "unsupported image type");
  // Dropping transparency would show what the picture hides.
  if (alpha && type == VC_IMAGE_RGB888) png_error(png_ptr, "transparency cannot be shown on an overlay without alpha");
  const int32_t width = int32_t(png_get_image_width(png_ptr, info_ptr));
  const int32_t height = int32_t(png_get_image_height(png_ptr, info_ptr));
  if (!initImage(image, type, width, height, false)) png_error(png_ptr, "unsupported image type");

  double file_gamma = 0;
  if (png_get_gAMA(png_ptr, info_ptr, &file_gamma)) png_set_gamma(png_ptr, 2.2, file_gamma);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_ptr);
  if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png_ptr);
  if (trns) png_set_tRNS_to_alpha(png_ptr);
  if (bit_depth == 16) png_set_scale_16(png_ptr);
  if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_ptr);
  if (type != own) png_set_filler(png_ptr, 0xff, PNG_FILLER_AFTER);  // opaque where the file has no alpha
  // Interlaced files are read as whole images too.
  png_set_interlace_handling(png_ptr);
  png_read_update_info(png_ptr, info_ptr);

  // The rows libpng writes must fit the buffer's rows.
  if (png_get_rowbytes(png_ptr, info_ptr) > size_t(image->pitch)) png_error(png_ptr, "row wider than the image buffer");

  row_pointers = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * size_t(height ? height : 1)));
  if (!row_pointers) png_error(png_ptr, "out of memory");
  for (int32_t j = 0; j < height; ++j)
    row_pointers[j] = static_cast<png_bytep>(image->buffer) + size_t(j) * image->pitch;
  png_read_image(png_ptr, row_pointers);

  fclose(fp);
  free(row_pointers);
  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  return true;
}

}  // namespace

bool loadPng(IMAGE_T* image, const char* file) { return read_png(image, file, VC_IMAGE_MIN); }
bool loadPng(IMAGE_T* image, const char* file, VC_IMAGE_TYPE_T type) { return read_png(image, file, type); }

bool png_header_size(const char* file, int32_t* width, int32_t* height) {
  FILE* fp = io::fopen(file, "rb");
  if (!fp) return false;
  uint8_t head[24];
  const bool got = fread(head, 1, sizeof head, fp) == sizeof head;
  fclose(fp);
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!got || std::memcmp(head, kSignature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  auto be32 = [](const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  const uint32_t w = be32(head + 16), h = be32(head + 20);
  if (w > 0x7fffffffu || h > 0x7fffffffu) return false;
  *width = int32_t(w);
  *height = int32_t(h);
  return true;
}

void png_resolve(OverlayVariant v) {
  const OverlayConstants& k = overlay_constants(v);
  const char* digits = vt::names::three_digits[new_select].data();
  char folder[kPathSize];
  const char* dir = media_resolve::png_folder(
      v == OverlayVariant::V720 ? media_resolve::Variant::V720 : media_resolve::Variant::V1080, new_select);
  std::snprintf(folder, sizeof folder, "%s/", dir);
  printf("Directory selected is: %s\n", vt::names::printable(folder).c_str());
  DIR* d = io::opendir(dir);
  if (!d) {
    printf("%s\n", player_lines::kNoFolder);
    set_filename(k.error_png);
  } else {
    // A name that would not fit the path buffer counts as not matching.
    const size_t folder_len = std::strlen(folder);
    const char* name = media_resolve::first_match(
        [d]() -> const char* {
          struct dirent* entry = io::readdir(d);
          return entry != nullptr ? entry->d_name : nullptr;
        },
        digits, folder_len, [](const char*) {});
    if (name != nullptr) {
      std::memcpy(filename, folder, folder_len);
      std::memcpy(filename + folder_len, name, std::strlen(name) + 1);
    } else {
      set_filename(k.error_png);
    }
    io::closedir(d);
  }
  printf("The filename is: %s\n", vt::names::printable(filename).c_str());
  if (media_resolve::png_kind(filename)) {
    printf("we've got a png!!!!!\n");
  } else {
    printf("%s\n", player_lines::kInvalidType);
    set_filename(k.error_png);
  }
}

void get_png_filename() { png_resolve(OverlayVariant::V1080); }
void get_png_filename_720() { png_resolve(OverlayVariant::V720); }

namespace {

// Whether the loaded picture can be written to the overlay resources as they were made.
bool fits_resources(const IMAGE_T& image, const PngResourceShape& shape) {
  return image.buffer && image.type == shape.type.load() && image.width == shape.width.load() &&
         image.height == shape.height.load();
}

}  // namespace

bool png_loader_pass(OverlayVariant v) {
  const OverlayConstants& k = overlay_constants(v);
  const PngResourceShape& shape = png_resource_shape(v);
  pthread_mutex_lock(&dmx_mutex);
  new_select = png_select.load(std::memory_order_relaxed);
  pthread_mutex_unlock(&dmx_mutex);
  if (new_select == current_select || gotpng_flag.load(std::memory_order_acquire) == 1) return false;

  png_resolve(v);
  IMAGE_LAYER_T* target = cur_pngres.load() == pngresource2.load() ? k.layer2 : k.layer1;
  // A picture whose header announces the wrong size is refused before its pixels are allocated.
  int32_t announced_w = 0, announced_h = 0;
  bool loaded;
  if (png_header_size(filename, &announced_w, &announced_h) &&
      (announced_w != k.png_width || announced_h != k.png_height)) {
    loaded = false;
    printf("loadpngfilename=%s  width=%d  height=%d\n", vt::names::printable(filename).c_str(), announced_w,
           announced_h);
  } else {
    // Read straight into the resources' pixel type, whatever the file's colour type.
    loaded = loadPng(&target->image, filename, shape.type.load());
    printf("loadpngfilename=%s  width=%d  height=%d\n", vt::names::printable(filename).c_str(), target->image.width,
           target->image.height);
  }
  if (!loaded || target->image.width != k.png_width || target->image.height != k.png_height ||
      !fits_resources(target->image, shape)) {
    set_filename(k.error_png);
    destroyImage(&target->image);
    loadPng(&target->image, filename, shape.type.load());
    if (!fits_resources(target->image, shape)) {
      // Nothing to hand over that the compositor would take: the picture on screen stays.
      destroyImage(&target->image);
      printf("error picture %s cannot be shown - overlay unchanged\n", vt::names::printable(filename).c_str());
      current_select = new_select;
      return false;
    }
  }
  vt::monitor::overlay_loaded(filename);
  pthread_mutex_lock(&flag_mutex);
  gotpng_flag.store(1, std::memory_order_release);
  pthread_mutex_unlock(&flag_mutex);
  current_select = new_select;
  return true;
}

void png_loader_loop(OverlayVariant v) {
  for (;;)
    if (!png_loader_pass(v)) usleep(5000);
}

void* update_png(void*) { png_loader_loop(OverlayVariant::V1080); }
void* update_png_720(void*) { png_loader_loop(OverlayVariant::V720); }

void png_loader_reset_for_test() {
  new_select = 0;
  current_select = 0;
  filename[0] = 0;
}
