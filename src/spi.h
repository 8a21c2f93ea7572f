// DMX frame reception: the SPI thread and the frame decoder.
#pragma once

#include <cstdint>

// Thread entry: sets up the SPI device and polls SPI_flag every 5 ms; never returns.
void* SPI_thread(void* arg);
// Checks and decodes the frame now in spiresp. SPI thread only.
void SPI_update();

// Receive array of the last transfer (indexes 0..16 used).
extern uint8_t spiresp[20];
