/*
 * Composes a stack of layers into an off-screen texture with OpenGL ES, then lets the caller read
 * that screen back or show it in a window. open() makes a headless EGL context and adopt_current()
 * takes the one current on the thread; both end in build(), which compiles the programs and probes
 * the driver. draw() frees finished fences, uploads textures whose content or alpha use changed,
 * blends the layers in vector order, then reads the screen back or queues a fence. present() and
 * read_back() depend on an earlier draw(), recorded in drawn_. The GL calls act on the calling
 * thread's current context, so the renderer belongs to the thread holding it.
 */
#include "dispmanx/gl_renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <pixman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <set>
#include <utility>

namespace vt::dispmanx {
namespace {

// The ES 2 header included above does not define these newer enums, so their values are spelled
// out.
constexpr GLenum kUnpackRowLength = 0x0CF2;  // GLES 3
constexpr GLenum kContextLost = 0x0507;      // GL_CONTEXT_LOST (GLES 3.2 / KHR_robustness)
constexpr GLenum kRed = 0x1903;              // GL_RED (GLES 3, EXT_texture_rg)
constexpr GLenum kR16 = 0x822A;              // GL_R16_EXT (EXT_texture_norm16)

// GLES 3 sync objects, looked up at run time (an ES 2 library need not have them).
struct GlSyncObject;
using GlSync = GlSyncObject*;
using FenceSyncFn = GlSync(GL_APIENTRYP)(GLenum condition, GLbitfield flags);
using ClientWaitSyncFn = GLenum(GL_APIENTRYP)(GlSync sync, GLbitfield flags, uint64_t timeout_ns);
using DeleteSyncFn = void(GL_APIENTRYP)(GlSync sync);
constexpr GLenum kSyncGpuCommandsComplete = 0x9117;
constexpr GLbitfield kSyncFlushCommands = 0x1;
constexpr GLenum kAlreadySignaled = 0x911A, kConditionSatisfied = 0x911C, kTimeoutExpired = 0x911B;

// Test switches, atomic because the setters may run on another thread than the renderer. The
// texture limit and the fence choice are read in build(), so a change affects renderers opened
// afterwards; g_behind is read at every zero-time wait.
std::atomic<int> g_fault{int(GlFault::None)};
std::atomic<int> g_texture_limit{0};
std::atomic<int> g_fences{int(GlFences::Auto)};
std::atomic<bool> g_behind{false};

// The exchange succeeds only when `f` is the armed fault and disarms it in the same step, so an
// injected fault fires once and a different armed fault stays for its own place.
bool take_fault(GlFault f) {
  int want = int(f);
  return g_fault.compare_exchange_strong(want, int(GlFault::None));
}

// Finds `word` as a whole entry of a space-separated extension list. A plain substring search
// would accept "EGL_KHR_fence_sync" inside "EGL_KHR_fence_sync2"; here the '2' after the match
// rejects it and the search goes on behind it. A null list counts as empty. `word` must not be
// empty, as the search advances by its length.
bool has_word(const char* list, const char* word) {
  if (!list) return false;
  const size_t n = std::strlen(word);
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// One unit square serves every draw: a_pos picks between the two corners in u_dst (clip space) and
// the two in u_tc (texture space). Nothing is flipped: screen row 0 goes to clip y -1, the
// framebuffer's first row, so glReadPixels returns the top row first.
const char* kVertex = R"(
attribute vec2 a_pos;
uniform vec4 u_dst;
uniform vec4 u_tc;
varying vec2 v_tc;
void main() {
  v_tc = mix(u_tc.xy, u_tc.zw, a_pos);
  gl_Position = vec4(mix(u_dst.xy, u_dst.zw, a_pos), 0.0, 1.0);
}
)";

// Every fragment shader starts with this: high precision where the driver has it in fragments.
const char* kFragmentPrecision = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
)";

// Textures hold premultiplied a8r8g8b8 words as bytes (B, G, R, A) read as RGBA, and the screen
// is read back the same way, so no channel is swapped anywhere: blending works per channel.
const char* kFragment = R"(
varying vec2 v_tc;
uniform sampler2D u_tex;
uniform vec4 u_clamp;
uniform float u_opacity;
uniform float u_opaque;
void main() {
  vec4 c = texture2D(u_tex, clamp(v_tc, u_clamp.xy, u_clamp.zw));
  c.a = max(c.a, u_opaque);
  gl_FragColor = c * u_opacity;
}
)";

// Planar pictures: Y, U, V samples (NV12: UV in luminance and alpha) to RGB with the stream's
// matrix, written in the textures' channel order (B, G, R, A).
const char* kYuvFragment = R"(
varying vec2 v_tc;
uniform sampler2D u_y;
uniform sampler2D u_u;
uniform sampler2D u_v;
uniform float u_nv12;
uniform float u_gain;
uniform vec3 u_offset;
uniform vec3 u_scale;
uniform mat3 u_matrix;
uniform float u_opacity;
void main() {
  vec4 uv = texture2D(u_u, v_tc);
  float v = u_nv12 > 0.5 ? uv.a : texture2D(u_v, v_tc).r;
  vec3 yuv = (vec3(texture2D(u_y, v_tc).r, uv.r, v) * u_gain - u_offset) * u_scale;
  vec3 rgb = clamp(u_matrix * yuv, 0.0, 1.0);
  gl_FragColor = vec4(rgb.b, rgb.g, rgb.r, 1.0) * u_opacity;
}
)";

// The screen in a window: its texture holds (B, G, R, A) as (R, G, B, A).
const char* kPresentFragment = R"(
varying vec2 v_tc;
uniform sampler2D u_tex;
void main() {
  gl_FragColor = vec4(texture2D(u_tex, v_tc).bgr, 1.0);
}
)";

// Stands in for kFragment when the ShaderCompile fault is armed, so that the real compile error
// path runs.
const char* kBroken = "this is not GLSL";

}  // namespace

// For types other than these two, the layer's alpha mode is treated as Ignore by covers_screen(),
// upload() and draw() alike; the three must agree, or a layer could be skipped or uploaded
// wrongly.
bool carries_alpha(VC_IMAGE_TYPE_T type) { return type == VC_IMAGE_RGBA32 || type == VC_IMAGE_RGBA16; }

// Decides whether the layers below `l` can be left out, so it must say true only when every screen
// pixel gets an opaque value. It asks for full opacity, no alpha in use, drawable content, a
// source rectangle wholly inside the picture and a destination reaching all four screen edges.
bool covers_screen(const GlLayer& l, int W, int H) {
  const VC_RECT_T& d = l.dest_rect;
  const VC_RECT_T& r = l.src_rect;
  const bool opaque = l.opacity == 255 && (l.alpha == AlphaUse::Ignore || !carries_alpha(l.src.type));
  // Source rectangles are 16.16 fixed point, so the picture size is shifted to match: 1920 pixels
  // are 125829120. The sums are 64-bit because a 32768 pixel width, or a far-off destination plus
  // its width, no longer fits 32 bits.
  return opaque && (l.yuv || (l.src.data && bytes_per_pixel(l.src.type) != 0)) && r.width > 0 && r.height > 0 &&
         r.x >= 0 && r.y >= 0 && int64_t(r.x) + r.width <= int64_t(l.src.width) << 16 &&
         int64_t(r.y) + r.height <= int64_t(l.src.height) << 16 && d.x <= 0 && d.y <= 0 &&
         int64_t(d.x) + d.width >= W && int64_t(d.y) + d.height >= H;
}

void inject_gl_fault(GlFault fault) { g_fault.store(int(fault)); }
// Zero means no limit beyond the driver's own; negative values are taken as zero.
void set_gl_texture_limit(int pixels) { g_texture_limit.store(std::max(0, pixels)); }
void set_gl_fences(GlFences fences) { g_fences.store(int(fences)); }
void set_gl_driver_behind(bool behind) { g_behind.store(behind); }

// Holds the raw EGL and GL names. Zero, -1 and the EGL_NO_ values mark what does not exist yet, so
// the destructor can clean up after a set-up that stopped at any step.
struct GlRenderer::Impl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  GLuint program = 0, vbo = 0, fbo = 0, colour = 0;
  // Size of the storage behind `colour`, set by ensure_target(). present() and read_back() take it
  // as the size of the drawn screen.
  int fb_w = 0, fb_h = 0;
  GLint a_pos = -1, u_dst = -1, u_tc = -1, u_clamp = -1, u_opacity = -1, u_opaque = -1, u_tex = -1;
  GLuint yuv = 0;  // the planar pictures' program
  GLint y_pos = -1, y_dst = -1, y_tc = -1, y_nv12 = -1, y_gain = -1, y_offset = -1, y_scale = -1, y_matrix = -1,
        y_opacity = -1;

  bool adopted = false;  // the context is a window's, current on this thread (not ours to end)
  GLuint present = 0;    // the program showing the screen in a window
  GLint p_pos = -1, p_dst = -1, p_tc = -1;

  // Fences of the screens in flight, oldest first: GlSync or EGLSyncKHR as `fences` says.
  GlFences fences = GlFences::Finish;
  // Only the set matching `fences` may be called; the other pointers can be null. With
  // GlFences::Finish no fence is made and in_flight stays empty.
  FenceSyncFn fence_sync = nullptr;
  ClientWaitSyncFn client_wait_sync = nullptr;
  DeleteSyncFn delete_sync = nullptr;
  PFNEGLCREATESYNCKHRPROC egl_create_sync = nullptr;
  PFNEGLCLIENTWAITSYNCKHRPROC egl_client_wait_sync = nullptr;
  PFNEGLDESTROYSYNCKHRPROC egl_destroy_sync = nullptr;
  std::deque<void*> in_flight;

  enum class Wait { Done, Busy, Failed };
  // Waits up to `ns` (0: only looks) for `fence`.
  Wait wait(void* fence, uint64_t ns) {
    // Makes a mere look report an unfinished screen, so in_flight fills up and make_room() reaches
    // its timed wait. Waits with a time still ask the driver.
    if (ns == 0 && g_behind.load()) return Wait::Busy;
    if (fences == GlFences::Gl) {
      // The flush flag sends the fence to the GPU if it is still queued in the driver; without it
      // a wait could run out on a fence that was never submitted.
      const GLenum r = client_wait_sync(static_cast<GlSync>(fence), kSyncFlushCommands, ns);
      return r == kAlreadySignaled || r == kConditionSatisfied ? Wait::Done
             : r == kTimeoutExpired                            ? Wait::Busy
                                                               : Wait::Failed;
    }
    const EGLint r = egl_client_wait_sync(display, fence, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGLTimeKHR(ns));
    return r == EGL_CONDITION_SATISFIED_KHR ? Wait::Done : r == EGL_TIMEOUT_EXPIRED_KHR ? Wait::Busy : Wait::Failed;
  }
  // A fence after everything queued so far; null when none could be made.
  void* fence() {
    if (fences == GlFences::Gl) return fence_sync(kSyncGpuCommandsComplete, 0);
    const EGLSyncKHR f = egl_create_sync(display, EGL_SYNC_FENCE_KHR, nullptr);
    // EGL's own "no sync" value becomes null, so queue_screen() has a single failure value to test
    // for both kinds.
    return f == EGL_NO_SYNC_KHR ? nullptr : f;
  }
  // The handle's real type is known only from `fences`, so that choice must not change while
  // in_flight holds anything; build() makes it once, before the first draw.
  void release(void* fence) {
    if (fences == GlFences::Gl)
      delete_sync(static_cast<GlSync>(fence));
    else
      egl_destroy_sync(display, fence);
  }
  // Drops the fences without waiting for them. Suitable once a read has already waited for the
  // GPU, or when the context is being torn down.
  void release_all() {
    for (void* f : in_flight) release(f);
    in_flight.clear();
  }
  // Picks the fences `wanted` (Auto: the best the context has) and looks their calls up.
  void choose_fences(GlFences wanted, bool es3) {
    // Tries ES 3 sync objects, then EGL fences, then settles for glFinish. An explicit wish the
    // context cannot meet also ends at Finish: Gl on an ES 2 context skips both branches rather
    // than trying EGL.
    const bool any = wanted == GlFences::Auto;
    // The version is tested before the lookup because eglGetProcAddress may return a non-null
    // pointer for a function the context does not support. The extension test below serves the
    // same purpose.
    if ((any || wanted == GlFences::Gl) && es3) {
      fence_sync = reinterpret_cast<FenceSyncFn>(eglGetProcAddress("glFenceSync"));
      client_wait_sync = reinterpret_cast<ClientWaitSyncFn>(eglGetProcAddress("glClientWaitSync"));
      delete_sync = reinterpret_cast<DeleteSyncFn>(eglGetProcAddress("glDeleteSync"));
      if (fence_sync && client_wait_sync && delete_sync) {
        fences = GlFences::Gl;
        return;
      }
    }
    if ((any || wanted == GlFences::Egl) && has_word(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_fence_sync")) {
      egl_create_sync = reinterpret_cast<PFNEGLCREATESYNCKHRPROC>(eglGetProcAddress("eglCreateSyncKHR"));
      egl_client_wait_sync = reinterpret_cast<PFNEGLCLIENTWAITSYNCKHRPROC>(eglGetProcAddress("eglClientWaitSyncKHR"));
      egl_destroy_sync = reinterpret_cast<PFNEGLDESTROYSYNCKHRPROC>(eglGetProcAddress("eglDestroySyncKHR"));
      if (egl_create_sync && egl_client_wait_sync && egl_destroy_sync) {
        fences = GlFences::Egl;
        return;
      }
    }
    fences = GlFences::Finish;
  }

  ~Impl() {
    // open() and adopt_current() reset `display` when they have nothing usable, so no EGL or GL
    // call is made from here in that case.
    if (display == EGL_NO_DISPLAY) return;
    if (context != EGL_NO_CONTEXT) {
      // The GL objects go first, while the context is still current. ~GlRenderer has deleted the
      // layer textures by then, since its body runs before impl_ is destroyed.
      release_all();
      if (program) glDeleteProgram(program);
      if (yuv) glDeleteProgram(yuv);
      if (present) glDeleteProgram(present);
      if (vbo) glDeleteBuffers(1, &vbo);
      if (fbo) glDeleteFramebuffers(1, &fbo);
      if (colour) glDeleteTextures(1, &colour);
      if (adopted) return;  // the window's context: its owner ends it
      // The context is unbound before it is destroyed; EGL only marks a context for deletion while
      // it is still current.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroyContext(display, context);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    // The display is not terminated: other renderers of the process may share it.
    eglReleaseThread();
  }
};

namespace {

// Result: the shader's name, or 0 with `error` set. Fragment shaders are passed as two strings,
// which the driver joins, because GLSL ES gives floats in fragment shaders no default precision
// and kFragmentPrecision must come before the first one.
GLuint compile(GLenum kind, const char* text, std::string* error) {
  GLuint s = glCreateShader(kind);
  const char* parts[] = {kFragmentPrecision, text};
  if (kind == GL_FRAGMENT_SHADER)
    glShaderSource(s, 2, parts, nullptr);
  else
    glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok) return s;
  char log[256] = {};
  glGetShaderInfoLog(s, sizeof log, nullptr, log);
  // Driver logs span several lines; the breaks become spaces so that the error stays one line.
  // Logs over 255 characters are cut.
  for (char& c : log)
    if (c == '\n') c = ' ';
  *error = std::string("shader does not compile: ") + log;
  glDeleteShader(s);
  return 0;
}

// Looks up each named uniform of `program` into its location.
void locate(GLuint program, std::initializer_list<std::pair<GLint*, const char*>> uniforms) {
  // A uniform the program does not use yields -1, and GL silently ignores values set at location
  // -1.
  for (const auto& [to, name] : uniforms) *to = glGetUniformLocation(program, name);
}

// Links the vertex shader with `fragment` into a program. Result: 0 with `error` set (one line
// naming `what`) when a shader does not compile or the program does not link.
GLuint build_program(const char* fragment, const char* what, std::string* error) {
  GLuint vs = compile(GL_VERTEX_SHADER, kVertex, error);
  GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, fragment, error) : 0;
  // `fs` is 0 if either shader failed, so this one test covers both; `error` was set by the
  // compile() that failed.
  if (!fs) {
    if (vs) glDeleteShader(vs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // This only marks the shaders: they live on while attached and go away with the program, so the
  // program alone has to be remembered.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked) return program;
  glDeleteProgram(program);
  *error = std::string(what) + " does not link";
  return 0;
}

}  // namespace

// Result: null with one line in `error`. Each early return destroys `impl`, whose destructor ends
// whatever exists by then. On success the new context is current on the calling thread, which
// build() relies on.
std::unique_ptr<GlRenderer> GlRenderer::open(std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (take_fault(GlFault::NoContext)) {
    *error = "no EGL display (injected)";
    return nullptr;
  }
  // Asking without a display gives the client extensions; an EGL that cannot answer returns null,
  // which has_word() takes as "not there".
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // The surfaceless platform needs no display server. Where it is missing or yields no display,
  // the default display below is tried.
  if (has_word(client, "EGL_MESA_platform_surfaceless")) {
    auto get_platform =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform) impl->display = get_platform(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (impl->display == EGL_NO_DISPLAY) impl->display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  EGLint major = 0, minor = 0;
  if (impl->display == EGL_NO_DISPLAY || !eglInitialize(impl->display, &major, &minor)) {
    // An uninitialised display must not reach the destructor's clean-up, so it is forgotten here.
    impl->display = EGL_NO_DISPLAY;
    *error = "no EGL display (install libegl-mesa0 and libgl1-mesa-dri, or use --render cpu)";
    return nullptr;
  }
  // The bound API is per-thread state and decides what kind of context eglCreateContext makes, so
  // this comes before it.
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    *error = "EGL offers no OpenGL ES";
    return nullptr;
  }
  const EGLint with_pbuffer[] = {EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_ALPHA_SIZE,
                                 8,
                                 EGL_NONE};
  const EGLint any_surface[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint n = 0;
  // A configuration with pbuffers is preferred because a driver without surfaceless contexts needs
  // a surface to become current. Any ES 2 configuration is accepted next; if it then turns out
  // that a surface was needed, eglMakeCurrent below fails and reports it.
  bool pbuffer = eglChooseConfig(impl->display, with_pbuffer, &config, 1, &n) && n > 0;
  if (!pbuffer && !(eglChooseConfig(impl->display, any_surface, &config, 1, &n) && n > 0)) {
    *error = "EGL has no OpenGL ES 2 configuration";
    return nullptr;
  }
  const EGLint es3[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  const EGLint es2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // ES 3 is wanted for row lengths in uploads, sync objects and 16-bit textures. With ES 2 the
  // renderer still works, using the slower ways; build() finds out from the version string which
  // one it got.
  impl->context = eglCreateContext(impl->display, config, EGL_NO_CONTEXT, es3);
  if (impl->context == EGL_NO_CONTEXT) impl->context = eglCreateContext(impl->display, config, EGL_NO_CONTEXT, es2);
  if (impl->context == EGL_NO_CONTEXT) {
    *error = "no OpenGL ES 2 context";
    return nullptr;
  }
  // Drawing goes to our own framebuffer: no surface is needed where the driver allows it.
  if (!has_word(eglQueryString(impl->display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context") && pbuffer) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    impl->surface = eglCreatePbufferSurface(impl->display, config, size);
  }
  if (!eglMakeCurrent(impl->display, impl->surface, impl->surface, impl->context)) {
    *error = "cannot make the OpenGL ES context current";
    return nullptr;
  }

  return build(std::move(impl), error);
}

std::unique_ptr<GlRenderer> GlRenderer::adopt_current(std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->display = eglGetCurrentDisplay();
  impl->context = eglGetCurrentContext();
  if (impl->display == EGL_NO_DISPLAY || impl->context == EGL_NO_CONTEXT) {
    // Cleared even if only the context is missing, so that the destructor leaves the thread's EGL
    // state alone.
    impl->display = EGL_NO_DISPLAY;
    *error = "no OpenGL ES context through EGL is current";
    return nullptr;
  }
  // Set before anything is built, so that a failure below deletes only our own objects and leaves
  // the window's context current.
  impl->adopted = true;
  Impl& g = *impl;
  g.present = build_program(kPresentFragment, "window shader program", error);
  if (!g.present) return nullptr;
  g.p_pos = glGetAttribLocation(g.present, "a_pos");
  locate(g.present, {{&g.p_dst, "u_dst"}, {&g.p_tc, "u_tc"}});
  glUseProgram(g.present);
  // Sampler units are stored in the program, so once is enough, but glUniform acts on the program
  // in use and must follow glUseProgram.
  glUniform1i(glGetUniformLocation(g.present, "u_tex"), 0);
  return build(std::move(impl), error);
}

// The common end of open() and adopt_current(). Needs the context current on this thread; `impl`
// is consumed, and a failure ends it together with its context unless that was adopted.
std::unique_ptr<GlRenderer> GlRenderer::build(std::unique_ptr<Impl> impl, std::string* error) {
  Impl& g = *impl;
  g.program = build_program(take_fault(GlFault::ShaderCompile) ? kBroken : kFragment, "shader program", error);
  if (!g.program) return nullptr;
  g.yuv = build_program(kYuvFragment, "planar picture shader", error);
  if (!g.yuv) return nullptr;
  g.y_pos = glGetAttribLocation(g.yuv, "a_pos");
  locate(g.yuv, {{&g.y_dst, "u_dst"},
                 {&g.y_tc, "u_tc"},
                 {&g.y_nv12, "u_nv12"},
                 {&g.y_gain, "u_gain"},
                 {&g.y_offset, "u_offset"},
                 {&g.y_scale, "u_scale"},
                 {&g.y_matrix, "u_matrix"},
                 {&g.y_opacity, "u_opacity"}});
  // Y, U and V are read from texture units 0, 1 and 2, the order in which draw_planes() binds
  // them.
  glUseProgram(g.yuv);
  glUniform1i(glGetUniformLocation(g.yuv, "u_y"), 0);
  glUniform1i(glGetUniformLocation(g.yuv, "u_u"), 1);
  glUniform1i(glGetUniformLocation(g.yuv, "u_v"), 2);
  g.a_pos = glGetAttribLocation(g.program, "a_pos");
  locate(g.program, {{&g.u_dst, "u_dst"},
                     {&g.u_tc, "u_tc"},
                     {&g.u_clamp, "u_clamp"},
                     {&g.u_opacity, "u_opacity"},
                     {&g.u_opaque, "u_opaque"},
                     {&g.u_tex, "u_tex"}});
  // The corners (0,0), (1,0), (0,1), (1,1) in strip order make two triangles covering the unit
  // square that kVertex stretches over each target.
  const float quad[] = {0, 0, 1, 0, 0, 1, 1, 1};
  glGenBuffers(1, &g.vbo);
  glBindBuffer(GL_ARRAY_BUFFER, g.vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
  glGenFramebuffers(1, &g.fbo);
  glGenTextures(1, &g.colour);

  std::unique_ptr<GlRenderer> r(new GlRenderer(std::move(impl)));
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  r->description_ = std::string(version ? version : "OpenGL ES") + ", " + (renderer ? renderer : "unknown");
  // Compares the first 11 characters, so "OpenGL ES 3.2 ..." gives true and "OpenGL ES 2.0 ..."
  // false; a missing version counts as ES 2. The flag stands for ES 3 in general: it also gates
  // norm16_ and the GL fences.
  r->row_length_ = version && std::strncmp(version, "OpenGL ES 2", 11) != 0;
  r->norm16_ =
      r->row_length_ && has_word(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)), "GL_EXT_texture_norm16");
  r->impl_->choose_fences(GlFences(g_fences.load()), r->row_length_);
  GLint max = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
  const int limit = g_texture_limit.load();
  // The test limit can only lower the driver's. With a driver maximum of 16384, a limit of 100
  // gives 100 and one of 20000 gives 16384; a limit of 32 makes the check below refuse the
  // renderer.
  r->max_texture_ = limit > 0 && limit < max ? limit : int(max);
  // GL keeps an error until it is read, so this one call also catches failures of the set-up calls
  // above.
  if (glGetError() != GL_NO_ERROR || r->max_texture_ < 64) {
    *error = "OpenGL ES context unusable (" + r->description_ + ")";
    return nullptr;
  }
  return r;
}

GlRenderer::GlRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The members, and with them the context in impl_, are still alive while this body runs. GL
// ignores the name 0, so entries without chroma textures need no test.
GlRenderer::~GlRenderer() {
  for (auto& [key, t] : textures_) {
    glDeleteTextures(1, &t.id);
    glDeleteTextures(2, t.chroma);
  }
}

// Loads one plane into texture `id`, giving it new storage each time. `data` has `h` rows `pitch`
// bytes apart, with `w` texels of `channels` bytes each, or of one 16-bit sample if `wide`.
// `fresh` marks a texture that has no sampling parameters yet.
void GlRenderer::upload_plane(unsigned id, const uint8_t* data, int pitch, int w, int h, int channels, bool fresh,
                              bool wide) {
  glBindTexture(GL_TEXTURE_2D, id);
  if (fresh) {
    // Edge clamping and filters without mipmaps are required, not just wanted: in ES 2 a texture
    // whose size is not a power of two otherwise counts as incomplete and reads as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  // 16-bit samples: one normalised 16-bit red channel per texel (EXT_texture_norm16).
  const GLenum format = wide ? kRed : channels == 2 ? GL_LUMINANCE_ALPHA : GL_LUMINANCE;
  const GLint internal = wide ? GLint(kR16) : GLint(format);
  const GLenum type = wide ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  const int texel = wide ? 2 : channels;
  // With the default alignment of 4, GL would expect a chroma row of 427 bytes to take 428 and
  // slant the picture.
  glPixelStorei(GL_UNPACK_ALIGNMENT, wide ? 2 : 1);
  const int row = w * texel;
  // Tightly packed rows go up in one call. Padded ones do too where ES 3 allows a row length,
  // which is counted in texels: a pitch of 1024 with 2-byte texels is 512. An odd pitch cannot be
  // expressed so, and goes row by row like the ES 2 case.
  if (pitch == row || (row_length_ && pitch % texel == 0)) {
    if (pitch != row) glPixelStorei(kUnpackRowLength, pitch / texel);
    glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, data);
    // Unpack settings belong to the context, and later uploads assume 0, so the value must not
    // linger.
    if (pitch != row) glPixelStorei(kUnpackRowLength, 0);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
    for (int y = 0; y < h; ++y) glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, w, 1, format, type, data + size_t(y) * pitch);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Counts the picture bytes without row padding.
  uploaded_ += uint64_t(row) * uint64_t(h);
}

// False makes draw() leave the layer out of this screen. Unlike upload(), a picture over the
// texture limit is refused here, not scaled down.
bool GlRenderer::upload_planes(const YuvPlanes& y, Texture* t) {
  if (y.width <= 0 || y.height <= 0 || y.width > max_texture_ || y.height > max_texture_) return false;
  if (y.bits != 8 && y.bits != 10) return false;
  const bool nv12 = y.layout == YuvPlanes::Layout::NV12;
  // Halves are rounded up so that odd sizes keep their last column and row: 1919x1079 gives
  // 960x540 chroma samples, or 960x1079 for I422.
  const int cw = (y.width + 1) / 2, ch = y.layout == YuvPlanes::Layout::I422 ? y.height : (y.height + 1) / 2;
  const bool fresh = t->id == 0;
  if (fresh) {
    glGenTextures(1, &t->id);
    glGenTextures(2, t->chroma);
  }
  struct Plane {
    unsigned id;
    int index, w, h, channels;
  };
  // NV12 carries both chroma samples in the second plane, two channels per texel. Its third plane
  // gets width 0 and is skipped below; the shader takes V from the alpha channel instead.
  const Plane planes[3] = {{t->id, 0, y.width, y.height, 1},
                           {t->chroma[0], 1, cw, ch, nv12 ? 2 : 1},
                           {t->chroma[1], 2, nv12 ? 0 : cw, ch, 1}};
  // 10-bit samples go up as they are, into 16-bit textures, where the driver has them (not for
  // NV12's interleaved chroma).
  const bool wide = y.bits == 10 && norm16_ && !nv12;
  for (const Plane& p : planes) {
    if (p.w == 0) continue;
    if (!y.data[p.index]) return false;
    if (y.bits == 8 || wide) {
      upload_plane(p.id, y.data[p.index], y.pitch[p.index], p.w, p.h, p.channels, fresh, wide);
      continue;
    }
    // 10-bit samples without 16-bit textures: taken to 8 bits, rounded (the fallback; BT.2020
    // and HDR are not shown here in any case).
    const int n = p.w * p.channels;
    // The buffer is a member, so its memory is reused by later planes and pictures. GL has copied
    // the data when upload_plane() returns, so overwriting it for the next plane is fine.
    narrow_.resize(size_t(n) * p.h);
    for (int r = 0; r < p.h; ++r) {
      const uint8_t* in = y.data[p.index] + size_t(r) * y.pitch[p.index];
      uint8_t* out = narrow_.data() + size_t(r) * n;
      // Joins the two little-endian bytes, then divides by 4 with rounding: 64 becomes 16 and 514
      // becomes 129. The top value 1023 would give 256 and wrap to 0 in a byte, hence the limit of
      // 255.
      for (int i = 0; i < n; ++i) out[i] = uint8_t(std::min(255, (int(in[2 * i] | (in[2 * i + 1] << 8)) + 2) >> 2));
    }
    upload_plane(p.id, narrow_.data(), n, p.w, p.h, p.channels, fresh, false);
  }
  // draw_planes() picks the sample gain from this, so it must describe what was really uploaded.
  t->wide = wide;
  t->width = y.width;
  t->height = y.height;
  // Equals what draw() works out for a type without alpha; any other value would make it upload
  // the planes again for every screen.
  t->alpha = AlphaUse::Ignore;
  return true;
}

// Binds the off-screen framebuffer and gives it W x H storage. The binding comes before the size
// test because present() and read_presented() leave the window's framebuffer bound.
bool GlRenderer::ensure_target(int W, int H) {
  Impl& g = *impl_;
  glBindFramebuffer(GL_FRAMEBUFFER, g.fbo);
  if (g.fb_w == W && g.fb_h == H) return true;
  glBindTexture(GL_TEXTURE_2D, g.colour);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // Sampled only to show it scaled in a window.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g.colour, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  // Recorded only once the framebuffer is complete, so a later call with the size that failed
  // tries again.
  g.fb_w = W;
  g.fb_h = H;
  return true;
}

// Brings a packed picture into `t` as 32-bit words, in up to three steps: conversion to the
// screen's layout, scaling down to the texture limit, and the upload. `bytes` and `row_pixels`
// always describe the result of the last step taken. False leaves the texture as it was.
bool GlRenderer::upload(const GlLayer& l, Texture* t) {
  const SourceView& s = l.src;
  const int w = s.width, h = s.height;
  const AlphaUse alpha = carries_alpha(s.type) ? l.alpha : AlphaUse::Ignore;
  const uint8_t* bytes = s.data;
  int row_pixels = s.pitch / 4;
  // Pictures already in the screen's layout go to GL straight from their own memory. A pitch that
  // is no whole number of pixels cannot be given as a row length, so such a picture is repacked as
  // well.
  if (!(s.type == VC_IMAGE_XRGB8888 && s.pitch % 4 == 0)) {
    staging_.resize(size_t(w) * h);
    convert_region(s, alpha, 0, 0, w, h, staging_.data());
    bytes = reinterpret_cast<const uint8_t*>(staging_.data());
    row_pixels = w;
  }
  int tw = w, th = h;
  std::vector<uint32_t> scaled;
  if (w > max_texture_ || h > max_texture_) {
    // Over the driver's limit: scaled down to fit, keeping the aspect ratio.
    const double k = std::min(double(max_texture_) / w, double(max_texture_) / h);
    // With a limit of 4096, a picture of 8192x4320 gets k = 0.5 and becomes 4096x2160. The lower
    // bound matters for very thin ones: 10000x1 would round down to a height of 0.
    tw = std::clamp(int(std::floor(w * k)), 1, max_texture_);
    th = std::clamp(int(std::floor(h * k)), 1, max_texture_);
    scaled.resize(size_t(tw) * th);
    // The x8 format makes pixman read alpha as full, so the undefined top byte of an opaque
    // picture does not reach the result.
    const pixman_format_code_t f = alpha == AlphaUse::Ignore ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
    pixman_image_t* src =
        pixman_image_create_bits(f, w, h, reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(bytes)), row_pixels * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, tw, th, scaled.data(), tw * 4);
    if (!src || !dst) {
      if (src) pixman_image_unref(src);
      if (dst) pixman_image_unref(dst);
      return false;
    }
    pixman_transform_t m;
    // The transform maps destination to source pixels, so the factors are source over destination:
    // 2.0 for 8192 to 4096.
    pixman_transform_init_scale(&m, pixman_double_to_fixed(double(w) / tw), pixman_double_to_fixed(double(h) / th));
    pixman_image_set_transform(src, &m);
    pixman_image_set_filter(src, PIXMAN_FILTER_GOOD, nullptr, 0);
    // Samples beyond the border repeat the edge pixels; otherwise the filter would mix in
    // transparent black and fade the rim.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, tw, th);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    // The upload below reads from `scaled`, which is why that vector is declared outside this
    // block.
    bytes = reinterpret_cast<const uint8_t*>(scaled.data());
    row_pixels = tw;
  }
  const bool fresh = t->id == 0;
  if (fresh) glGenTextures(1, &t->id);
  glBindTexture(GL_TEXTURE_2D, t->id);
  if (fresh) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // An unchanged size keeps the texture's storage and replaces only its pixels, sparing the driver
  // a new allocation for each new picture.
  const bool same_size = !fresh && t->width == tw && t->height == th;
  if (row_pixels == tw || row_length_) {
    if (row_pixels != tw) glPixelStorei(kUnpackRowLength, row_pixels);
    if (same_size)
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    else
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    if (row_pixels != tw) glPixelStorei(kUnpackRowLength, 0);
  } else {
    if (!same_size) glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    for (int y = 0; y < th; ++y)
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, tw, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes + size_t(y) * row_pixels * 4);
  }
  // This is the texture's size, which can be below the source's. draw() compares the two to choose
  // the filter and the width of half a texel.
  t->width = tw;
  t->height = th;
  t->version = l.version;
  t->alpha = alpha;
  uploaded_ += uint64_t(tw) * uint64_t(th) * 4;
  return true;
}

// Draws one planar layer. x0..y1 are clip space corners and s0..t1 normalised texture coordinates,
// both already clipped by draw(). It switches programs, so it must hand the packed pictures' state
// back at the end.
void GlRenderer::draw_planes(const GlLayer& l, const Texture& t, float x0, float y0, float x1, float y1, float s0,
                             float t0, float s1, float t1) {
  Impl& g = *impl_;
  const YuvPlanes& y = *l.yuv;
  glUseProgram(g.yuv);
  glEnableVertexAttribArray(GLuint(g.y_pos));
  glVertexAttribPointer(GLuint(g.y_pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  const unsigned ids[3] = {t.id, t.chroma[0], t.chroma[1]};
  for (int i = 2; i >= 0; --i) {
    glActiveTexture(GLenum(GL_TEXTURE0 + i));
    glBindTexture(GL_TEXTURE_2D, ids[i]);
  }
  glUniform4f(g.y_dst, x0, y0, x1, y1);
  glUniform4f(g.y_tc, s0, t0, s1, t1);
  glUniform1f(g.y_nv12, y.layout == YuvPlanes::Layout::NV12 ? 1.0f : 0.0f);
  // A 10-bit sample v reads as v / 65535 from a 16-bit texture; the offsets and scales below are
  // for 8-bit levels, v / 4 of them.
  glUniform1f(g.y_gain, t.wide ? 65535.0f / 1020 : 1.0f);
  // Limited range puts luma at 16..235 and chroma at 16..240. Less 16/255 and times 255/219, level
  // 235 becomes 1.0; chroma 240 becomes 112/224 = 0.5. In a 16-bit texture the gain first turns
  // 940 into 940/1020, the same as 235/255. Full range only needs chroma centred on 128.
  if (y.full_range) {
    glUniform3f(g.y_offset, 0.0f, 128.0f / 255, 128.0f / 255);
    glUniform3f(g.y_scale, 1.0f, 1.0f, 1.0f);
  } else {
    glUniform3f(g.y_offset, 16.0f / 255, 128.0f / 255, 128.0f / 255);
    glUniform3f(g.y_scale, 255.0f / 219, 255.0f / 224, 255.0f / 224);
  }
  // Column-major: columns are the weights of Y, U and V in R, G, B.
  const float kr = y.bt709 ? 0.2126f : 0.299f, kb = y.bt709 ? 0.0722f : 0.114f, kg = 1 - kr - kb;
  // Derived from the luma weights. For BT.601 (0.299 and 0.114) it gives R = Y + 1.402 V, B = Y +
  // 1.772 U and G = Y - 0.344 U - 0.714 V. ES 2 cannot transpose on upload, so the array itself is
  // in column order.
  const float m[9] = {1, 1, 1, 0, -2 * (1 - kb) * kb / kg, 2 * (1 - kb), 2 * (1 - kr), -2 * (1 - kr) * kr / kg, 0};
  glUniformMatrix3fv(g.y_matrix, 1, GL_FALSE, m);
  glUniform1f(g.y_opacity, float(l.opacity / 255.0));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // The layer loop in draw() sets its program and attribute only once, before the first layer, so
  // a packed layer after this one depends on these lines.
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(g.program);
  glEnableVertexAttribArray(GLuint(g.a_pos));
  glVertexAttribPointer(GLuint(g.a_pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
}

// Composes `layers`, bottom first, into the W x H screen. With `out` (room for W * H words) the
// pixels are read back at once; with null the screen is only queued for present() or read_back().
// False means the screen failed as a whole, whereas a layer that cannot be uploaded is just left
// out.
bool GlRenderer::draw(const std::vector<GlLayer>& layers, int W, int H, uint32_t* out, std::string* error) {
  if (take_fault(GlFault::ContextLost)) {
    *error = "OpenGL ES context lost (injected)";
    return false;
  }
  Impl& g = *impl_;
  if (W <= 0 || H <= 0) return true;
  // Comes before any drawing, so the number of unfinished screens stays bounded and a stalled
  // driver is noticed before more work is queued.
  if (!make_room(error)) return false;
  // Stays false until all layers are drawn, so that a screen given up halfway is neither shown nor
  // read back.
  drawn_ = false;
  if (W > max_texture_ || H > max_texture_ || !ensure_target(W, H)) {
    *error = "cannot draw a " + std::to_string(W) + "x" + std::to_string(H) + " screen (texture limit " +
             std::to_string(max_texture_) + ")";
    return false;
  }
  glViewport(0, 0, W, H);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  // Colours are premultiplied, so the source is added as it is and the screen keeps the rest.
  // White at opacity 128 enters as 0.502 in all four channels and leaves 0.498 of what lies below.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // Program, buffer and attribute are set anew for each screen because present() leaves its own
  // behind.
  glUseProgram(g.program);
  glUniform1i(g.u_tex, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindBuffer(GL_ARRAY_BUFFER, g.vbo);
  glEnableVertexAttribArray(GLuint(g.a_pos));
  glVertexAttribPointer(GLuint(g.a_pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);

  // Nothing under the topmost opaque layer covering the screen is drawn (or uploaded).
  const GlLayer* first = layers.data();
  // Searches from the top down. If no layer covers the screen, `first` stays at the start and
  // every layer is considered.
  for (size_t k = layers.size(); k-- > 0;)
    if (covers_screen(layers[k], W, H)) {
      first = &layers[k];
      break;
    }
  // Keys of the pictures in this scene; textures of keys not in it are deleted after the loop. A
  // key is entered before the visibility test, which is what keeps the textures of hidden layers.
  std::set<uint32_t> used;
  for (const GlLayer& l : layers) {
    const SourceView& s = l.src;
    if (!l.yuv && (!s.data || bytes_per_pixel(s.type) == 0)) continue;
    if (s.width <= 0 || s.height <= 0) continue;
    used.insert(l.key);
    const VC_RECT_T& d = l.dest_rect;
    const VC_RECT_T& r = l.src_rect;
    // Hidden layers keep their texture, stale, until they show again.
    if (&l < first || l.opacity == 0 || d.width <= 0 || d.height <= 0 || r.width <= 0 || r.height <= 0) continue;
    // A new key gets an empty entry here, whose id of 0 leads to its first upload.
    Texture& t = textures_[l.key];
    const AlphaUse alpha = carries_alpha(s.type) ? l.alpha : AlphaUse::Ignore;
    // The alpha mode counts as content because convert_region() bakes it into the pixels: the same
    // version needs a new upload when the mode changes.
    if (t.id == 0 || t.version != l.version || t.alpha != alpha) {
      if (!(l.yuv ? upload_planes(*l.yuv, &t) : upload(l, &t))) continue;
      // upload_planes() does not record the version itself; without this line a planar picture
      // would be uploaded again for every screen.
      t.version = l.version;
    }
    const double sx = r.x / 65536.0, sy = r.y / 65536.0, sw = r.width / 65536.0, sh = r.height / 65536.0;
    // The whole source pixels the rectangle touches: a start of 1.5 and a width of 2 give 1 to 4.
    // A rectangle wholly outside the picture comes out empty and is skipped.
    const double x0 = std::clamp(std::floor(sx), 0.0, double(s.width));
    const double y0 = std::clamp(std::floor(sy), 0.0, double(s.height));
    const double x1 = std::clamp(std::ceil(sx + sw), 0.0, double(s.width));
    const double y1 = std::clamp(std::ceil(sy + sh), 0.0, double(s.height));
    if (x1 <= x0 || y1 <= y0) continue;
    // The quad is clipped to the screen here (destinations may lie far off it), its texture
    // coordinates following.
    const double dx0 = std::max<double>(d.x, 0), dy0 = std::max<double>(d.y, 0);
    const double dx1 = std::min<double>(double(d.x) + d.width, W), dy1 = std::min<double>(double(d.y) + d.height, H);
    if (dx1 <= dx0 || dy1 <= dy0) continue;
    // Source pixels per screen pixel. With a 400 pixel source shown 200 wide at x = -100, kx is 2,
    // the visible part is 0..100, and the source coordinates run from 200 to 400.
    const double kx = sw / d.width, ky = sh / d.height;
    const double s0 = sx + (dx0 - d.x) * kx, s1 = sx + (dx1 - d.x) * kx;
    const double t0 = sy + (dy0 - d.y) * ky, t1 = sy + (dy1 - d.y) * ky;
    // Screen pixels become clip coordinates as 2 * x / W - 1, so on a 1920 wide screen 0, 960 and
    // 1920 give -1, 0 and 1. The planar program has no clamp to the source rectangle; its samples
    // are held only at the texture's edge.
    if (l.yuv) {
      draw_planes(l, t, float(2 * dx0 / W - 1), float(2 * dy0 / H - 1), float(2 * dx1 / W - 1), float(2 * dy1 / H - 1),
                  float(s0 / s.width), float(t0 / s.height), float(s1 / s.width), float(t1 / s.height));
      continue;
    }
    glBindTexture(GL_TEXTURE_2D, t.id);
    // Shown at its own size on whole pixels, every sample falls on a texel's centre: nearest
    // sampling gives the same pixels for less work (a software rasteriser's most).
    const bool own_size = r.width == int64_t(d.width) << 16 && r.height == int64_t(d.height) << 16 &&
                          (r.x & 0xffff) == 0 && (r.y & 0xffff) == 0 && t.width == s.width && t.height == s.height;
    // The filter is stored in the texture, so it is touched only when the wanted one differs from
    // the recorded one. A picture scaled down on upload never qualifies for nearest, as its
    // texture size differs from the source's.
    if (t.nearest != own_size) {
      const GLint filter = own_size ? GL_NEAREST : GL_LINEAR;
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
      t.nearest = own_size;
    }
    glUniform4f(g.u_dst, float(2 * dx0 / W - 1), float(2 * dy0 / H - 1), float(2 * dx1 / W - 1),
                float(2 * dy1 / H - 1));
    glUniform4f(g.u_tc, float(s0 / s.width), float(t0 / s.height), float(s1 / s.width), float(t1 / s.height));
    // Samples stay within the source pixels the rectangle touches (the whole picture for one in
    // the screen's layout), as the CPU renderer pads at their edge.
    const bool whole = s.type == VC_IMAGE_XRGB8888;
    // Keeping half a texel inside the limits stops linear filtering from blending in a neighbour.
    // For source pixels 4 to 12 of a 16 pixel picture the range is 4.5/16 to 11.5/16; if the
    // texture is only 8 wide, half a texel is one source pixel.
    const double cx0 = whole ? 0 : x0, cy0 = whole ? 0 : y0;
    const double cx1 = whole ? s.width : x1, cy1 = whole ? s.height : y1;
    const double hx = 0.5 * s.width / t.width, hy = 0.5 * s.height / t.height;  // half a texel
    glUniform4f(g.u_clamp, float((cx0 + hx) / s.width), float((cy0 + hy) / s.height), float((cx1 - hx) / s.width),
                float((cy1 - hy) / s.height));
    glUniform1f(g.u_opacity, float(l.opacity / 255.0));
    // Raises alpha to 1 in the shader where it is to be ignored, because the fourth byte of such
    // pixels is undefined and would otherwise drive the blending.
    glUniform1f(g.u_opaque, alpha == AlphaUse::Ignore ? 1.0f : 0.0f);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // Deletes the textures of pictures no longer in the scene. erase() returns the next entry, so
  // the iterator advances only in the other branch.
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (used.count(it->first)) {
      ++it;
      continue;
    }
    glDeleteTextures(1, &it->second.id);
    glDeleteTextures(2, it->second.chroma);
    it = textures_.erase(it);
  }
  drawn_ = true;
  if (out) return read_back(out, error);
  queue_screen();
  // Reports an error raised by any GL call since the last check, not just by the final ones.
  return gl_ok(error);
}

// Draws the last screen into the window's framebuffer, which works only for a renderer from
// adopt_current(), the one place that builds the `present` program. The buffers are not swapped
// here.
bool GlRenderer::present(int out_w, int out_h, std::string* error) {
  Impl& g = *impl_;
  if (!g.present || !drawn_) {
    *error = g.present ? "no screen drawn to show" : "the renderer draws into no window";
    return false;
  }
  if (out_w <= 0 || out_h <= 0) return true;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, out_w, out_h);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_BLEND);
  // Letterboxed, keeping the screen's aspect; the screen's first row (texture row 0) at the top.
  const double f = std::min(double(out_w) / g.fb_w, double(out_h) / g.fb_h);
  // Fractions of the output the picture fills. A 1920x1080 screen in a 1280x1024 window gives f =
  // 2/3, so w = 1 and h = 720/1024, leaving bars of 152 rows above and below.
  const double w = g.fb_w * f / out_w, h = g.fb_h * f / out_h;  // of the whole output
  glUseProgram(g.present);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g.colour);
  glBindBuffer(GL_ARRAY_BUFFER, g.vbo);
  glEnableVertexAttribArray(GLuint(g.p_pos));
  glVertexAttribPointer(GLuint(g.p_pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  // The y corners are swapped against draw(): texture row 0 goes to clip +h, because a window's
  // top is at clip y +1.
  glUniform4f(g.p_dst, float(-w), float(h), float(w), float(-h));
  glUniform4f(g.p_tc, 0, 0, 1, 1);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  ++presents_;
  return gl_ok(error);
}

// Reads the window's framebuffer as GL stores it: bottom row first and bytes in R, G, B, A order,
// unlike read_back(). It has to come before the buffers are swapped, after which EGL by default
// leaves their contents undefined.
bool GlRenderer::read_presented(uint32_t* out, int out_w, int out_h, std::string* error) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, out_w, out_h, GL_RGBA, GL_UNSIGNED_BYTE, out);
  return gl_ok(error);
}

size_t GlRenderer::screens_in_flight() const { return impl_->in_flight.size(); }

GlFences GlRenderer::fences() const { return impl_->fences; }

// Releases the fences of finished screens and returns true once fewer than kScreensInFlight are
// pending. Screens finish in the order they were queued, so the first busy one ends the search. On
// failure its fence stays queued.
bool GlRenderer::make_room(std::string* error) {
  Impl& g = *impl_;
  // The fault is taken only when a screen is in flight, since there is nothing to stall on before;
  // until then it stays armed.
  if (!g.in_flight.empty() && take_fault(GlFault::Stall)) {
    *error = "the GPU driver stalled (injected)";
    return false;
  }
  while (!g.in_flight.empty()) {
    Impl::Wait w = g.wait(g.in_flight.front(), 0);
    if (w == Impl::Wait::Busy && g.in_flight.size() >= kScreensInFlight) {
      // The driver would otherwise queue screens without bound, and a reader would wait for all.
      ++fence_waits_;
      // The cast comes before the multiplication because nanoseconds exceed 32 bits from about 4.3
      // seconds on.
      w = g.wait(g.in_flight.front(), uint64_t(kStallWaitMs) * 1000000);
      if (w == Impl::Wait::Busy) {
        *error = "the GPU driver stalled: a screen not finished in " + std::to_string(kStallWaitMs) + " ms";
        return false;
      }
    }
    if (w == Impl::Wait::Busy) return true;
    if (w == Impl::Wait::Failed) {
      *error = "waiting for the GPU failed";
      return false;
    }
    g.release(g.in_flight.front());
    g.in_flight.pop_front();
  }
  return true;
}

// Marks the end of the screen just drawn. Where fences are not used, or one cannot be made, it
// waits for the GPU instead, so that the screen needs no entry in in_flight.
void GlRenderer::queue_screen() {
  Impl& g = *impl_;
  void* f = g.fences == GlFences::Finish ? nullptr : g.fence();
  if (!f) {
    glFinish();
    return;
  }
  g.in_flight.push_back(f);
  glFlush();  // the driver starts on it now, not at the next screen
}

// Copies the last drawn screen into `out`, which must hold as many words as that screen has
// pixels. The bytes arrive as B, G, R, A, which a little-endian machine sees as a8r8g8b8 words.
bool GlRenderer::read_back(uint32_t* out, std::string* error) {
  if (!drawn_) {
    *error = "no screen drawn to read back";
    return false;
  }
  // Bound explicitly because present() leaves the window's framebuffer bound.
  glBindFramebuffer(GL_FRAMEBUFFER, impl_->fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, impl_->fb_w, impl_->fb_h, GL_RGBA, GL_UNSIGNED_BYTE, out);
  impl_->release_all();  // the read waited for every screen before it
  ++readbacks_;
  return gl_ok(error);
}

// Reads and thereby clears one recorded error, which may stem from any call since the previous
// check. A lost context gets its own text; others show their code, such as 0x0502 for an invalid
// operation.
bool GlRenderer::gl_ok(std::string* error) {
  const GLenum e = glGetError();
  if (e == GL_NO_ERROR) return true;
  *error = e == kContextLost ? std::string("OpenGL ES context lost") : "OpenGL ES error 0x" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%04x", e);
    return std::string(b);
  }();
  return false;
}

}  // namespace vt::dispmanx
