#include "loader_harness.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>

#include "LzmaDec.h"
#include "fake_platform.h"
#include "memory_map.h"
#include "steps.h"

// The state words and the regions that the link map gives the target.
extern "C" {
uint32_t payload_remaining;
const uint8_t* payload_cursor;
DecoderState decoder_state;
uint32_t kernel_size;
uint32_t kernel_address;
}
memory_map::HostRegions memory_map::host_regions;

namespace loader_harness {
namespace {

constexpr size_t canary_bytes = 64;
constexpr size_t canary_words = 16;

// Position-dependent, so a block copied over a canary still shows.
uint8_t canary_byte(size_t index) { return static_cast<uint8_t>(0x3C ^ (index * 7)); }
uint32_t canary_word(size_t index) { return 0xC0DE0000u ^ static_cast<uint32_t>(index); }

// Resizes buffer to at least used elements, fills those, and makes the rest
// of its storage unaddressable, so that reuse hides no stray access.
template <typename T>
void fit(std::vector<T>& buffer, size_t used, T fill) {
    ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size() * sizeof(T));
    if (buffer.size() < used) buffer.resize(used);
    std::fill(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(used), fill);
    ASAN_POISON_MEMORY_REGION(buffer.data() + used, (buffer.size() - used) * sizeof(T));
}

uint32_t stated_size_low(const std::vector<uint8_t>& payload) {
    if (payload.size() < 9) return 0;
    return payload[5] | payload[6] << 8 | payload[7] << 16 | static_cast<uint32_t>(payload[8]) << 24;
}

// The probability entries the decoder works in for a properties byte, 0 for a
// refused one.
size_t workspace_entries_for(uint8_t properties_byte) {
    const Byte properties[LZMA_PROPS_SIZE] = {properties_byte};
    CLzmaProps decoded;
    if (LzmaProps_Decode(&decoded, properties, LZMA_PROPS_SIZE) != SZ_OK) return 0;
    // The SDK's count, which its header does not export.
    return 1846 + (size_t{768} << (decoded.lc + decoded.lp));
}

}  // namespace

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::success: return "success";
        case Outcome::properties_refused: return "properties refused";
        case Outcome::data_error: return "data error";
        case Outcome::unexpected: return "unexpected";
    }
    return "?";
}

void Board::load(std::vector<uint8_t> payload) {
    payload_ = std::move(payload);
    const uint32_t stated = stated_size_low(payload_);
    kernel_area_size_ = stated >= 1 && stated <= memory_map::max_kernel_size ? stated : unused_kernel_area;
    workspace_entries_ = payload_.empty() ? 0 : workspace_entries_for(payload_[0]);
    // Allocated to its exact length, so the sanitiser sees any read past its end.
    payload_.shrink_to_fit();
}

std::span<const uint8_t> Board::kernel_area() const {
    return {kernel_buffer_.data() + canary_bytes, kernel_area_size_};
}

std::span<const uint32_t> Board::workspace() const {
    return {workspace_buffer_.data() + canary_words, workspace_entries_};
}

bool Board::canaries_intact() const {
    for (size_t i = 0; i < canary_bytes; ++i) {
        if (kernel_buffer_[i] != canary_byte(i)) return false;
        if (kernel_buffer_[canary_bytes + kernel_area_size_ + i] != canary_byte(i)) return false;
    }
    for (size_t i = 0; i < canary_words; ++i) {
        if (workspace_buffer_[i] != canary_word(i)) return false;
        if (workspace_buffer_[canary_words + workspace_entries_ + i] != canary_word(i)) return false;
    }
    return true;
}

template <typename Step>
Outcome Board::run_steps(Step steps) {
    fit(kernel_buffer_, canary_bytes + kernel_area_size_ + canary_bytes, kernel_fill);
    fit(workspace_buffer_, canary_words + workspace_entries_ + canary_words, workspace_fill);
    for (size_t i = 0; i < canary_bytes; ++i) {
        kernel_buffer_[i] = canary_byte(i);
        kernel_buffer_[canary_bytes + kernel_area_size_ + i] = canary_byte(i);
    }
    for (size_t i = 0; i < canary_words; ++i) {
        workspace_buffer_[i] = canary_word(i);
        workspace_buffer_[canary_words + workspace_entries_ + i] = canary_word(i);
    }

    // As start-up leaves them, then as decompress_and_boot sets them.
    payload_remaining = 0;
    payload_cursor = nullptr;
    decoder_state = {};
    kernel_size = 0;
    kernel_address = memory_map::kernel_address;
    memory_map::host_regions = {payload_.data(), payload_.data() + payload_.size(),
                                workspace_buffer_.data() + canary_words,
                                kernel_buffer_.data() + canary_bytes};
    fake_platform::reset();

    Outcome outcome = Outcome::success;
    try {
        steps();
    } catch (const fake_platform::Halted&) {
        outcome = Outcome::unexpected;
    }
    wire_ = fake_platform::wire();
    if (outcome == Outcome::success) return wire_.empty() ? Outcome::success : Outcome::unexpected;
    if (wire_ == properties_transcript) return Outcome::properties_refused;
    if (wire_ == data_error_transcript) return Outcome::data_error;
    return Outcome::unexpected;
}

Outcome Board::run_header() {
    return run_steps([] { read_payload_header(); });
}

Outcome Board::run() {
    return run_steps([] {
        read_payload_header();
        decode_kernel();
    });
}

}  // namespace loader_harness
