// The <string.h> of the freestanding target build: the memory routines of
// string.cpp, which the compiler and the LZMA decoder call.  On the host the
// C library's header is passed through, and ours keep a prefix so that their
// tests can reach them beside the C library's.
#pragma once

#include <stddef.h>

#if defined(__mips__)
#define FREESTANDING_NAME(name) name
#else
#include_next <string.h>
#define FREESTANDING_NAME(name) freestanding_##name
#endif

#ifdef __cplusplus
extern "C" {
#endif

void* FREESTANDING_NAME(memcpy)(void* destination, const void* source, size_t count);
void* FREESTANDING_NAME(memmove)(void* destination, const void* source, size_t count);
void* FREESTANDING_NAME(memset)(void* destination, int value, size_t count);
int FREESTANDING_NAME(memcmp)(const void* left, const void* right, size_t count);

#ifdef __cplusplus
}
#endif
