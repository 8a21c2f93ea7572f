// Linked into a test binary, runs all its cases with the GPU renderer (headless EGL): the
// binary fails at once when no OpenGL ES context opens.
#include <gtest/gtest.h>

#include "dispmanx/dispmanx.h"

namespace {

class GpuRenderer : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(vt::dispmanx::set_render(vt::dispmanx::Render::Gpu))
        << "no OpenGL ES context (Mesa's EGL and llvmpipe)";
  }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new GpuRenderer);

}  // namespace
