// Colour wash, PNG overlay element and master dimmer: set-up and update loop of both variants.
#include "overlay_layers.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "defines.h"
#include "png_overlay.h"

// Set-up and loop checks stay active in every build: the player cannot run without them.
#include "check.h"
#define OVERLAY_CHECK(cond, text) VT_CHECK_TEXT(cond, text)

namespace {

// Module state of one variant.
struct OverlayState {
  // RGB888 takes 3 bytes a pixel, which ties it to the pitch of 48 in the column writes: 16 pixels
  // of 3 bytes. Changing the type means changing that pitch too.
  VC_IMAGE_TYPE_T coltype = VC_IMAGE_RGB888;
  // RGB565 takes 2 bytes a pixel. The dimmer pitch (width * 2) and the 16-bit writes in FillRect()
  // both depend on it.
  VC_IMAGE_TYPE_T dimtype = VC_IMAGE_RGB565;
  std::vector<RGB_PIXEL_TYPE_T> colimage1, colimage2;
  RGB_PIXEL_TYPE_T rgb_color{0, 0, 0};
  DISPMANX_RESOURCE_HANDLE_T colresource1 = 0, colresource2 = 0;
  // cur_colres is the spare that the next colour is written to, and prev_colres is the one on
  // screen. commit_changes() exchanges them after each colour change.
  DISPMANX_RESOURCE_HANDLE_T cur_colres = 0, prev_colres = 0, tmp_colres = 0;
  // Owned here: allocated with calloc in overlay_init() and freed at the start of the next set-up.
  uint8_t* dimimage = nullptr;
  DISPMANX_RESOURCE_HANDLE_T dimresource = 0;
  DISPMANX_ELEMENT_HANDLE_T colelement = 0, dimelement = 0, pngelement = 0;
  VC_DISPMANX_ALPHA_T colalpha{}, dimalpha{}, pngalpha{};
  VC_RECT_T colsrc_rect{}, coldst_rect{}, dimsrc_rect{}, dimdst_rect{};
  // Both point into the layer of the last PNG that take_changes() took up, and are null until
  // then.
  VC_RECT_T* pngsrc_rect_ptr = nullptr;
  VC_RECT_T* pngdst_rect_ptr = nullptr;
  DISPMANX_UPDATE_HANDLE_T update = 0;
  // 0 goes with the COLOR_BEHIND start value of collayer, so a first sample of 0 counts as no
  // change.
  int flag_color = 0;
  int32_t collayer = COLOR_BEHIND;
  int32_t dim_layer = DIM_LAYER;
  int32_t png_layer = PNG_LAYER;
  char filename[255] = {};
};

OverlayState g_state[2];

OverlayState& state_of(OverlayVariant v) { return g_state[v == OverlayVariant::V720 ? 1 : 0]; }

// Position and size are in pixels and pitch is in bytes. Each pixel is written as 16 bits whatever
// `type` says, so only 2-byte formats fit. The caller keeps the rectangle inside the image;
// nothing is clipped.
void FillRect(VC_IMAGE_TYPE_T type, void* image, int pitch, int aligned_height, int x, int y, int w, int h, int val) {
  (void)type;
  (void)aligned_height;
  for (int row = y; row < y + h; ++row) {
    // The row offset is added in bytes before the cast to 16-bit pixels; adding it afterwards
    // would double it.
    uint16_t* line = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(image) + size_t(row) * pitch);
    for (int col = x; col < x + w; ++col) line[col] = uint16_t(val);
  }
}

// Writes the colour into the first pixel of each column row.
void paint_column(std::vector<RGB_PIXEL_TYPE_T>& image, int rows, RGB_PIXEL_TYPE_T colour) {
  // Rows are 16 pixels apart, so row 2 starts at index 32, which is byte 96 or 2 * 48 at the pitch
  // used for the writes. The image needs more than (rows - 1) * 16 pixels.
  for (int i = 0; i < rows * 16; i += 16) image[size_t(i)] = colour;
}

}  // namespace

// Builds three elements in turn, each in its own synchronous update: colour wash, dimmer, PNG. It
// must run before overlay_pass() for the same variant, which relies on the handles, rectangles and
// spare resources left here. The result is 0 whenever it returns; failed steps go to
// OVERLAY_CHECK, except a failed PNG load, which is only printed.
int overlay_init(OverlayVariant v) {
  const OverlayConstants& k = overlay_constants(v);
  OverlayState& s = state_of(v);
  std::free(s.dimimage);  // a second set-up (tests) starts over
  // Has to follow the free: the assignment sets dimimage to null and the old pointer would be
  // lost.
  s = OverlayState{};
  int ret;
  int result;

  display = vc_dispmanx_display_open(DISPMANX_ID_MAIN_LCD);
  ret = vc_dispmanx_display_get_info(display, &info);
  OVERLAY_CHECK(ret == 0, "ret == 0");
  printf("Display is %d x %d\n", info.width, info.height);
  const int width = info.width, height = info.height;

  // Colour wash: a narrow column stretched over the display.
  s.rgb_color = {0, 0, 0};
  s.colimage1.assign(size_t(k.colimage_pixels), RGB_PIXEL_TYPE_T{0, 0, 0});
  s.colimage2.assign(size_t(k.colimage_pixels), RGB_PIXEL_TYPE_T{0, 0, 0});
  paint_column(s.colimage1, k.column_rows, s.rgb_color);
  uint32_t native = 0;
  // The resource is one pixel wide, so of each 16-pixel row in memory only the first pixel is
  // shown. That is why paint_column() sets no others.
  s.colresource1 = vc_dispmanx_resource_create(s.coltype, 1, uint32_t(k.column_rows), &native);
  OVERLAY_CHECK(s.colresource1, "colresource1");
  s.colresource2 = vc_dispmanx_resource_create(s.coltype, 1, uint32_t(k.column_rows), &native);
  OVERLAY_CHECK(s.colresource2, "colresource2");
  VC_RECT_T col_rect;
  vc_dispmanx_rect_set(&col_rect, 0, 0, 1, uint32_t(k.column_rows));
  // Only the first resource is filled. The second gets its pixels in take_changes(), before it is
  // ever put on screen.
  ret = vc_dispmanx_resource_write_data(s.colresource1, s.coltype, 48, s.colimage1.data(), &col_rect);
  OVERLAY_CHECK(ret == 0, "ret == 0");

  // Opacity 0: the wash is on the display but invisible until a pass applies another alpha.
  s.colalpha = {DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 0, 0};
  s.update = vc_dispmanx_update_start(10);
  OVERLAY_CHECK(s.update, "update");
  // Source rectangles are in 16.16 fixed point, so one pixel is 1 << 16 = 65536. Destination
  // rectangles are in whole pixels.
  vc_dispmanx_rect_set(&s.colsrc_rect, 0, 0, 1 << 16, uint32_t(k.column_rows) << 16);
  vc_dispmanx_rect_set(&s.coldst_rect, 0, 0, uint32_t(width), uint32_t(height));
  s.colelement = vc_dispmanx_element_add(s.update, display, s.collayer, &s.coldst_rect, s.colresource1, &s.colsrc_rect,
                                         DISPMANX_PROTECTION_NONE, &s.colalpha, nullptr, DISPMANX_NO_ROTATE);
  ret = vc_dispmanx_update_submit_sync(s.update);
  OVERLAY_CHECK(ret == 0, "ret == 0");
  s.cur_colres = s.colresource2;
  s.prev_colres = s.colresource1;

  // Master dimmer: display-sized black, written once.
  const int dimpitch = (width * 2 + 31) & ~31;
  // Rounded up to a multiple of 16: 1080 becomes 1088, while 720 stays 720.
  const int aligned_height = (height + 15) & ~15;
  // The pitch is rounded up to 32 bytes: a width of 1366 gives 2732 bytes, padded to 2752. The
  // buffer has `height` rows, not aligned_height, which is enough because FillRect() stops at
  // `height`.
  s.dimimage = static_cast<uint8_t*>(std::calloc(1, size_t(dimpitch) * height));
  OVERLAY_CHECK(s.dimimage, "dimimage");
  FillRect(s.dimtype, s.dimimage, dimpitch, aligned_height, 0, 0, width, height, 0);
  s.dimresource = vc_dispmanx_resource_create(s.dimtype, uint32_t(width), uint32_t(height), &native);
  OVERLAY_CHECK(s.dimresource, "dimresource");
  vc_dispmanx_rect_set(&s.dimdst_rect, 0, 0, uint32_t(width), uint32_t(height));
  result = vc_dispmanx_resource_write_data(s.dimresource, s.dimtype, dimpitch, s.dimimage, &s.dimdst_rect);
  OVERLAY_CHECK(result == 0, "result == 0");

  // Opacity 255 over black pixels: the dimmer starts closed and hides the layers below it until a
  // pass applies a lower value.
  s.dimalpha = {DISPMANX_FLAGS_ALPHA_FIXED_ALL_PIXELS, 255, 0};
  s.update = vc_dispmanx_update_start(10);
  OVERLAY_CHECK(s.update, "update");
  vc_dispmanx_rect_set(&s.dimsrc_rect, 0, 0, uint32_t(width) << 16, uint32_t(height) << 16);
  vc_dispmanx_rect_set(&s.dimdst_rect, 0, 0, uint32_t(width), uint32_t(height));
  s.dimelement = vc_dispmanx_element_add(s.update, display, s.dim_layer, &s.dimdst_rect, s.dimresource, &s.dimsrc_rect,
                                         DISPMANX_PROTECTION_NONE, &s.dimalpha, nullptr, DISPMANX_NO_ROTATE);
  OVERLAY_CHECK(s.dimelement != 0, "dimelement != 0");
  result = vc_dispmanx_update_submit_sync(s.update);
  OVERLAY_CHECK(result == 0, "result==0");

  // PNG overlay: the blank picture, centred, in two resources of its size.
  IMAGE_LAYER_T& l1 = *k.layer1;
  IMAGE_LAYER_T& l2 = *k.layer2;
  destroyImage(&l1.image);  // a second set-up (tests) starts over
  destroyImage(&l2.image);
  std::snprintf(s.filename, sizeof s.filename, "%s", k.blank_png);
  if (!loadPng(&l1.image, s.filename)) printf("error loading png file - loadPng()\n");
  l1.layer = s.png_layer;
  l2.layer = s.png_layer;
  // Packs two values into one argument: the visible size in the low 16 bits, the pitch or aligned
  // height in the high 16. A width of 1920 with a pitch of 7680 gives 7680 * 65536 + 1920 =
  // 503318400.
  const uint32_t res_w = uint32_t(l1.image.width) | (uint32_t(l1.image.pitch) << 16);
  const uint32_t res_h = uint32_t(l1.image.height) | (uint32_t(l1.image.alignedHeight) << 16);
  pngresource1 = vc_dispmanx_resource_create(l1.image.type, res_w, res_h, &native);
  OVERLAY_CHECK(pngresource1 != 0, "pngresource1 != 0");
  pngresource2 = vc_dispmanx_resource_create(l1.image.type, res_w, res_h, &native);
  OVERLAY_CHECK(pngresource2 != 0, "pngresource2 != 0");
  // Records the type and size that both PNG resources were created with; later pictures are
  // written into these same two resources.
  PngResourceShape& shape = png_resource_shape(v);
  shape.type = l1.image.type;
  shape.width = l1.image.width;
  shape.height = l1.image.height;
  vc_dispmanx_rect_set(&l1.bmpRect, 0, 0, uint32_t(l1.image.width), uint32_t(l1.image.height));
  result = vc_dispmanx_resource_write_data(pngresource1, l1.image.type, l1.image.pitch, l1.image.buffer, &l1.bmpRect);
  OVERLAY_CHECK(result == 0, "result == 0");

  // The picture's own per-pixel alpha is mixed with the element's opacity. That opacity starts at
  // 0, so the PNG stays invisible until a pass applies another png_alpha.
  s.pngalpha = {DISPMANX_FLAGS_ALPHA_T(DISPMANX_FLAGS_ALPHA_FROM_SOURCE | DISPMANX_FLAGS_ALPHA_MIX), 0, 0};
  s.update = vc_dispmanx_update_start(10);
  OVERLAY_CHECK(s.update, "update");
  vc_dispmanx_rect_set(&l1.srcRect, 0, 0, uint32_t(l1.image.width) << 16, uint32_t(l1.image.height) << 16);
  // Centred; the halves truncate toward zero and go negative on a smaller display.
  vc_dispmanx_rect_set(&l1.dstRect, uint32_t((info.width - l1.image.width) / 2),
                       uint32_t((info.height - l1.image.height) / 2), uint32_t(l1.image.width),
                       uint32_t(l1.image.height));
  s.pngelement = vc_dispmanx_element_add(s.update, display, l1.layer, &l1.dstRect, pngresource1, &l1.srcRect,
                                         DISPMANX_PROTECTION_NONE, &s.pngalpha, nullptr, DISPMANX_NO_ROTATE);
  OVERLAY_CHECK(s.pngelement != 0, "pngelement != 0");
  result = vc_dispmanx_update_submit_sync(s.update);
  OVERLAY_CHECK(result == 0, "result==0");

  // The spare is pngresource2, so the first PNG taken up is expected in layer2.
  cur_pngres = pngresource2.load();
  prev_pngres = pngresource1.load();
  printf("All dispmanx resources have been created\n");
  return 0;
}

namespace {

// What one pass found changed since the last.
struct OverlayChanges {
  bool layer = false, color = false, dimmer = false, alpha = false, png = false, png_alpha = false;
  bool any() const { return layer || color || dimmer || alpha || png || png_alpha; }
};

// Samples the shared channels and takes up what changed: the new wash colour is painted into the
// spare column resource and a loaded PNG written into the spare overlay resource, ready to swap.
OverlayChanges take_changes(const OverlayConstants& k, OverlayState& s, OverlayLoopState* loop) {
  OverlayChanges c;
  int result;

  // A writer that holds dmx_mutex while it changes several channels is seen with all of its
  // changes or none, so a colour is not sampled half old and half new.
  pthread_mutex_lock(&dmx_mutex);
  const uint8_t new_alpha = color_a.load(std::memory_order_relaxed);
  const uint8_t colr = color_r.load(std::memory_order_relaxed);
  const uint8_t colg = color_g.load(std::memory_order_relaxed);
  const uint8_t colb = color_b.load(std::memory_order_relaxed);
  const uint8_t flag = color_flag.load(std::memory_order_relaxed);
  const uint8_t new_dim = dimmer.load(std::memory_order_relaxed);
  const uint8_t new_png_alpha = png_alpha.load(std::memory_order_relaxed);
  // Acquire: once the flag reads 1, everything its setter wrote before a release store is visible
  // here, including the picture used below.
  const int32_t new_png_flag = gotpng_flag.load(std::memory_order_acquire);
  pthread_mutex_unlock(&dmx_mutex);

  // Only the value 1 brings the wash to the front; every other value puts it behind.
  if (flag != s.flag_color) {
    s.collayer = flag == 1 ? COLOR_FRONT : COLOR_BEHIND;
    s.flag_color = flag;
    c.layer = true;
  }
  // The loop state keeps the last value taken up, so a steady channel is reported once and not on
  // every pass.
  if (new_dim != loop->mydim) {
    loop->mydim = new_dim;
    c.dimmer = true;
  }
  if (new_alpha != loop->myalpha) {
    loop->myalpha = new_alpha;
    c.alpha = true;
  }
  if (new_png_alpha != loop->mypngalpha) {
    loop->mypngalpha = new_png_alpha;
    c.png_alpha = true;
  }
  if (colr != s.rgb_color.red || colg != s.rgb_color.green || colb != s.rgb_color.blue) {
    s.rgb_color = {colr, colg, colb};
    // Each resource has its own pixel buffer. After set-up the first new colour goes through
    // colimage2, the next through colimage1, and so on in turn.
    std::vector<RGB_PIXEL_TYPE_T>& image = s.cur_colres == s.colresource2 ? s.colimage2 : s.colimage1;
    paint_column(image, k.column_rows, s.rgb_color);
    VC_RECT_T rect;
    vc_dispmanx_rect_set(&rect, 0, 0, 1, uint32_t(k.column_rows));
    result = vc_dispmanx_resource_write_data(s.cur_colres, s.coltype, 48, image.data(), &rect);
    OVERLAY_CHECK(result == 0, "result == 0");
    vc_dispmanx_rect_set(&s.colsrc_rect, 0, 0, 1 << 16, uint32_t(k.column_rows) << 16);
    vc_dispmanx_rect_set(&s.coldst_rect, 0, 0, uint32_t(info.width), uint32_t(info.height));
    c.color = true;
  }
  if (new_png_flag == 1) {
    // The spare resource decides which layer holds the new picture: pngresource2 goes with layer2,
    // otherwise layer1. The code that loads a PNG must have filled that same layer before setting
    // the flag.
    const bool second = cur_pngres.load() == pngresource2.load();
    IMAGE_LAYER_T& incoming = second ? *k.layer2 : *k.layer1;
    IMAGE_LAYER_T& outgoing = second ? *k.layer1 : *k.layer2;
    vc_dispmanx_rect_set(&incoming.bmpRect, 0, 0, uint32_t(incoming.image.width), uint32_t(incoming.image.height));
    result = vc_dispmanx_resource_write_data(cur_pngres.load(), incoming.image.type, incoming.image.pitch,
                                             incoming.image.buffer, &incoming.bmpRect);
    OVERLAY_CHECK(result == 0, "result == 0");
    // Kept for later opacity changes, which pass the rectangles of the picture then on screen.
    s.pngdst_rect_ptr = &incoming.dstRect;
    s.pngsrc_rect_ptr = &incoming.srcRect;
    // The outgoing picture is still shown from its resource; only its copy in memory is dropped.
    // The incoming image is kept until the next PNG replaces it.
    destroyImage(&outgoing.image);
    c.png = true;
  }
  return c;
}

// Shows what take_changes() found, in its order: 1080 in one update for the whole pass, 720 in
// one update per kind of change.
void commit_changes(const OverlayConstants& k, OverlayState& s, const OverlayLoopState& loop, const OverlayChanges& c) {
  int result;
  // With commit_per_change, begin() and commit() open and close an update around each block;
  // otherwise they do nothing and one update spans them all. A pass that finds a new colour and a
  // new dimmer value submits twice in the first case, once in the second.
  const bool per_change = k.commit_per_change;
  // Stores the handle in s.update, so the blocks below always work on the update opened last.
  auto start = [&] {
    s.update = vc_dispmanx_update_start(0);
    OVERLAY_CHECK(s.update != 0, "update != 0");
  };
  auto submit = [&] {
    result = vc_dispmanx_update_submit_sync(s.update);
    OVERLAY_CHECK(result == 0, "result == 0");
  };
  auto begin = [&] {
    if (per_change) start();
  };
  auto commit = [&] {
    if (per_change) submit();
  };
  if (!per_change) start();

  if (c.color) {
    begin();
    result = vc_dispmanx_element_change_source(s.update, s.colelement, s.cur_colres);
    OVERLAY_CHECK(result == 0, "result == 0");
    // Exchanges spare and shown: with cur = 2 and prev = 1, the result is cur = 1 and prev = 2.
    // The old resource is written to no earlier than the next pass, after the synchronous submit
    // has taken it off the screen.
    s.tmp_colres = s.cur_colres;
    s.cur_colres = s.prev_colres;
    s.prev_colres = s.tmp_colres;
    commit();
  }
  // One call carries both layer and opacity, so a change in either sends the other again with its
  // current value.
  if (c.layer || c.alpha) {
    begin();
    vc_dispmanx_element_change_attributes(s.update, s.colelement, ELEMENT_CHANGE_LAYER | ELEMENT_CHANGE_OPACITY,
                                          s.collayer, loop.myalpha, &s.coldst_rect, &s.colsrc_rect, 0,
                                          DISPMANX_NO_ROTATE);
    commit();
  }
  if (c.dimmer) {
    begin();
    result = vc_dispmanx_element_change_attributes(s.update, s.dimelement, ELEMENT_CHANGE_OPACITY, s.dim_layer,
                                                   loop.mydim, &s.dimdst_rect, &s.dimsrc_rect, 0, DISPMANX_NO_ROTATE);
    OVERLAY_CHECK(result == 0, "result == 0");
    commit();
  }
  if (c.png) {
    begin();
    result = vc_dispmanx_element_change_source(s.update, s.pngelement, cur_pngres.load());
    OVERLAY_CHECK(result == 0, "result == 0");
    tmp_pngres = cur_pngres.load();
    cur_pngres = prev_pngres.load();
    prev_pngres = tmp_pngres.load();
    // Cleared only after the exchange, with release, so a thread that reads 0 with acquire also
    // sees the new spare in cur_pngres. Left at 1, the flag would make the next pass take up a PNG
    // again.
    pthread_mutex_lock(&flag_mutex);
    gotpng_flag.store(0, std::memory_order_release);
    pthread_mutex_unlock(&flag_mutex);
    commit();
  }
  // Comes after the PNG block, so when both changed in one pass the opacity goes with the new
  // picture's rectangles.
  if (c.png_alpha) {
    begin();
    result = vc_dispmanx_element_change_attributes(s.update, s.pngelement, ELEMENT_CHANGE_OPACITY, s.png_layer,
                                                   loop.mypngalpha, s.pngdst_rect_ptr, s.pngsrc_rect_ptr, 0,
                                                   DISPMANX_NO_ROTATE);
    OVERLAY_CHECK(result == 0, "result == 0");
    commit();
  }
  if (!per_change) submit();
}

}  // namespace

// Runs one sample-and-show step; false means nothing had changed and no update was opened. The
// variant's state has no lock of its own, so its passes belong on one thread.
bool overlay_pass(OverlayVariant v, OverlayLoopState* loop) {
  const OverlayConstants& k = overlay_constants(v);
  OverlayState& s = state_of(v);
  // This already stores the new values as seen, so they must be committed in the same pass; a
  // later one would not report them again.
  const OverlayChanges c = take_changes(k, s, loop);
  if (!c.any()) return false;
  commit_changes(k, s, *loop, c);
  return true;
}

void overlay_loop(OverlayVariant v) {
  // Lives across all passes, because changes are found by comparing with it. The loop does not
  // return: it sleeps 5 ms after an idle pass and samples again at once after a change.
  OverlayLoopState loop;
  for (;;)
    if (!overlay_pass(v, &loop)) usleep(5000);
}
