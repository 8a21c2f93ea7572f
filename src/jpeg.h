// Still-image players, one per slot; the argument is the slot's IMAGE_DATA_TYPE_T.
#pragma once

void* jpeg_decode_a(void* ptr);
void* jpeg_decode_b(void* ptr);
void* jpeg_decode_c(void* ptr);
