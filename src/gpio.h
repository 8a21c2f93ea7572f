// GPIO lines: setting lines, the frame-ready line and the status LED.
#pragma once

// Reads /sys/class/gpio/gpioN/value. Result 0 or 1, -1 with a message on failure.
int GPIO_Read(int pin);
// Writes the pin number to /sys/class/gpio/export. Result 0, -1 with a message on failure.
int GPIO_Export(int pin);
// Opens the ready and LED lines and reads the setting lines into resolution_val and profile_val.
// Result 0 on success, 2, 4 or -1 on the failures listed with each step. Main thread, once.
int GPIO_init();
// Thread entry: waits for ready pulses, steps the LED, raises SPI_flag. Result 3 or 4 on failure.
void* GPIO_thread(void* threadid);
