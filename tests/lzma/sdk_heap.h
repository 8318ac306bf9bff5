// The SDK's allocator interface over malloc, for the tests that call the
// SDK's own encoder or one-call decoder as a reference.
#pragma once

#include <stdlib.h>

#include "Types.h"

inline void* sdk_allocate(void*, size_t size) { return malloc(size); }
inline void sdk_release(void*, void* address) { free(address); }
inline ISzAlloc sdk_heap = {sdk_allocate, sdk_release};
