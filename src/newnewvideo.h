// Video players, one per slot; the argument is the slot's IMAGE_DATA_TYPE_T.
#pragma once

void* video_decode_a(void* ptr);
void* video_decode_b(void* ptr);
void* video_decode_c(void* ptr);
