// The media tests run against the headless compositor at 1920x1080.
#include <gtest/gtest.h>

#include "dispmanx/dispmanx.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vt::dispmanx::set_mode(1920, 1080);
  if (!vt::dispmanx::start_output(vt::dispmanx::Output::Headless, "")) return 1;
  return RUN_ALL_TESTS();
}
