// Cue engine: the cue selection loop and the player slot rotation.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Cue loop thread bodies (1080 and 720 variants); never return.
void* update_image(void* threadid);
void* update_image720(void* threadid);

// Slot rotation, on the cue loop's thread.
void image_jpeg(const char* filename);
void image_video(const char* filename);
void image_none();

// Passes of the cue loop so far; a wedged loop stops counting (the service watchdog). Any thread.
uint64_t cue_loop_passes();

// Hooks for tests and benches of the cue engine; the player never calls them.
namespace cue_test {

// Runs the cue loop of the 1080 (false) or 720 (true) variant on the calling thread until `stop`
// is true; the players it started keep running (see reset()).
void run_loop(bool variant720, const std::atomic<bool>& stop);
// Loop cycles completed so far (any thread).
uint64_t cycles();
// Layer the next started picture gets. Only while no loop runs.
int32_t current_layer();
void set_current_layer(int32_t layer);
// Starts the player and fade threads in place of pthread_create (nullptr: pthread_create again);
// a non-zero result stands for a thread that could not be started. Only while no loop runs.
using ThreadStarter = int (*)(pthread_t* thread, void* (*routine)(void*), void* arg);
void set_thread_starter(ThreadStarter starter);
// Tells every started player to leave and joins it and the last fade-out, then puts the rotation
// back to its state at process start (history, layer 5, no current cue, pthread_create).
// Only while no loop runs; blocks until those threads have ended.
void reset();

}  // namespace cue_test
