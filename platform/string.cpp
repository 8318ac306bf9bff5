// The memory routines that a freestanding build must supply: the compiler
// emits calls to these four, and the LZMA decoder uses memcpy.  Byte loops
// are enough; the decoder calls them for a few bytes at most.
//
// Loop-pattern recognition is off here, or GCC would turn each loop back
// into a call of the very routine it implements.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include "string.h"

extern "C" {

void* FREESTANDING_NAME(memcpy)(void* destination, const void* source, size_t count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    while (count-- != 0) *to++ = *from++;
    return destination;
}

void* FREESTANDING_NAME(memmove)(void* destination, const void* source, size_t count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    if (to < from) {
        while (count-- != 0) *to++ = *from++;
    } else {
        // Backwards, so an overlapping source is read before it is overwritten.
        while (count-- != 0) to[count] = from[count];
    }
    return destination;
}

void* FREESTANDING_NAME(memset)(void* destination, int value, size_t count) {
    auto* to = static_cast<unsigned char*>(destination);
    while (count-- != 0) *to++ = static_cast<unsigned char>(value);
    return destination;
}

int FREESTANDING_NAME(memcmp)(const void* left, const void* right, size_t count) {
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

}  // extern "C"
