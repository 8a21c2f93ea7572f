// Identify and test pictures on top of the show, for the RDM responder and the command line.
//
// Both are compositor elements the platform owns, above every layer the player uses (its dimmer
// is layer 65535): the test picture at kTestPictureLayer, the identify picture above it at
// kIdentifyLayer. The show's own elements are never touched, so when both go off the screen is
// exactly what the show composes.
//
// Threads: every call may be made from any thread and returns at once (the RDM responder never
// waits on the compositor). One worker thread, started on first use, makes the compositor calls:
// it renders the identify picture's moving pattern four times a second while identify is on, and
// otherwise waits on a condition, costing nothing. Ownership: the worker owns the elements and
// their resources; callers pass values only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "showcard/pictures.h"

namespace vt::showcard {

inline constexpr int32_t kTestPictureLayer = 65536 + 16;
inline constexpr int32_t kIdentifyLayer = 65536 + 32;
// Frames of the identify pattern per second.
inline constexpr int kIdentifyRate = 4;

// Identify on (with what to write) or off. A call while on with other info redraws the text.
void set_identify(bool on, const IdentifyInfo& info);
bool identify_on();

// Shows test picture `name` (one of test_picture_names()) at the output's size, replacing one
// shown before. Result: a failure naming the known pictures for an unknown name (nothing changes).
vt::Status show_test_picture(std::string_view name);
// Takes the test picture away; nothing when none is shown.
void hide_test_picture();
// The shown test picture's name, "" for none.
std::string_view current_test_picture();

// The names show_test_picture knows, in the order a desk lists them. The views point at constants.
std::vector<std::string_view> test_picture_names();

// Returns once every call made before it is on screen (and, with identify on, at least one
// pattern frame drawn after it), or false at `deadline`. Start-up and tests.
bool wait_applied(std::chrono::steady_clock::time_point deadline);

// The number of identify pattern frames drawn so far (tests see the pattern move).
uint64_t identify_frames();

// Tests: stops the worker, removing its elements and resources, and forgets all state. Call while
// no other thread uses this module; the next call starts a new worker.
void reset_for_test();

}  // namespace vt::showcard
