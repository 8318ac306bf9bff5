// Loader messages live in the message region and nowhere else: each one a
// NUL-terminated string on a 4-byte boundary, the empty message first.
#pragma once

// A declaration inside extern "C" has external linkage, const or not.
#define LOADER_MESSAGE_IN(section_name, name, text) \
    extern "C" __attribute__((section(section_name), aligned(4), used)) const char name[] = text

// The empty message, the region's first entry.
#define LOADER_FIRST_MESSAGE(name) LOADER_MESSAGE_IN(".messages.0", name, "")
#define LOADER_MESSAGE(name, text) LOADER_MESSAGE_IN(".messages.1", name, text)
