// Cue engine: the cue selection loop and the player slot rotation.
#pragma once

// Cue loop thread bodies (1080 and 720 variants); never return.
void* update_image(void* threadid);
void* update_image720(void* threadid);

// Slot rotation, on the cue loop's thread.
void image_jpeg(const char* filename);
void image_video(const char* filename);
void image_none();
