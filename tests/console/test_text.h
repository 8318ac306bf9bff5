// Small conversions between the case tables and what the tests compare.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include "console_cases.h"

inline std::string text_of(console_cases::Bytes bytes) { return {bytes.data, bytes.size}; }

// What the console path makes of characters: a carriage return behind
// every line feed.
inline std::string with_carriage_returns(const std::string& sent) {
    std::string wire;
    for (char character : sent) {
        wire.push_back(character);
        if (character == '\n') wire.push_back('\r');
    }
    return wire;
}

// The transmit-holding words for wire bytes: each one sign-extended.
inline std::vector<uint32_t> sign_extended_words(const std::string& wire) {
    std::vector<uint32_t> words;
    for (char character : wire)
        words.push_back(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(character))));
    return words;
}

// Printable form for failure messages, C-escaped.
inline std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char character : text) {
        if (character >= 0x20 && character < 0x7F && character != '\\' && character != '"') {
            out.push_back(static_cast<char>(character));
        } else {
            char code[5];
            snprintf(code, sizeof code, "\\x%02X", character);
            out += code;
        }
    }
    return '"' + out + '"';
}

// A test name for a table row: its index and the letters and digits of its text.
inline std::string row_name(size_t index, const std::string& text) {
    std::string name = "row" + std::to_string(index) + "_";
    for (char character : text) {
        if (name.size() >= 40) break;
        if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
            (character >= '0' && character <= '9'))
            name.push_back(character);
    }
    return name;
}

// A row's text as failure messages and the test list show it: escaped, and
// a long one cut to its start and its length.
inline std::string row_text(const std::string& text) {
    const size_t shown = 32;
    if (text.size() <= shown) return escaped(text);
    return escaped(text.substr(0, shown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace console_cases {
inline void PrintTo(const ChunkCase& row, std::ostream* out) {
    *out << row_text(text_of(row.chunk)) << " count " << row.count;
}
inline void PrintTo(const NumberCase& row, std::ostream* out) { *out << row_text(text_of(row.text)); }
inline void PrintTo(const FormatCase& row, std::ostream* out) { *out << row_text(text_of(row.format)); }
inline void PrintTo(const ChunkSequenceCase& row, std::ostream* out) {
    *out << row_text(text_of(row.format));
}
}  // namespace console_cases
