// Fade engine and system timer.
#pragma once

#include <cstdint>

// Fade threads; the argument is a TIME_DATA_TYPE_T that outlives the thread. Result null.
void* do_fade_in(void* time_data);
void* do_fade_out(void* time_data);

// Maps the board's system timer; ends the process with status -1 on failure. Main thread, once.
void TIMER_Init();
// The free-running counter in microseconds.
int64_t TIMER_GetSysTick();
