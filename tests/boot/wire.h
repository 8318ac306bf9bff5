#pragma once

#include <string>
#include <string_view>

// What the console path puts on the wire for a text: LF CR for every line feed.
inline std::string on_wire(std::string_view text) {
    std::string wire;
    for (char c : text) {
        wire += c;
        if (c == '\n') wire += '\r';
    }
    return wire;
}
