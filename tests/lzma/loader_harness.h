// The header and decoding steps on the host, as decompress_and_boot runs
// them: the state words cleared, the payload in a buffer of its exact
// length, and the kernel area and the probability workspace each between
// canaries, so that a stray write or read shows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loader_harness {

enum class Outcome { success, properties_refused, data_error, unexpected };
const char* outcome_name(Outcome outcome);
inline void PrintTo(Outcome outcome, std::ostream* out) { *out << outcome_name(outcome); }

// The console after each failure, as it leaves the UART.
inline constexpr std::string_view properties_transcript =
    "Incorrect LZMA stream properties!\n\r\n\rSystem halted!\n\r";
inline constexpr std::string_view data_error_transcript =
    "failed, data error!\n\r\n\rSystem halted!\n\r";

// What the kernel area holds before the decoding, and the kernel area's size
// when the header states none that the loader accepts.
inline constexpr uint8_t kernel_fill = 0xA5;
inline constexpr size_t unused_kernel_area = 256;
inline constexpr uint32_t workspace_fill = 0xFFFFFFFFu;

class Board {
public:
    Board() = default;
    explicit Board(std::vector<uint8_t> payload) { load(std::move(payload)); }

    // The payload of the next runs.  The kernel area is as long as the
    // header's stated size when that is 1 to 33,550,336 bytes, else
    // unused_kernel_area.  A board keeps its buffers from one payload to the
    // next, with the part not in use made unaddressable for the sanitiser.
    void load(std::vector<uint8_t> payload);

    Outcome run_header();
    // Both steps, the decoding only if the header step returned.
    Outcome run();

    // The console bytes of the last run.
    const std::string& wire() const { return wire_; }
    std::span<const uint8_t> kernel_area() const;
    std::span<const uint32_t> workspace() const;
    const uint8_t* payload_start() const { return payload_.data(); }
    size_t payload_size() const { return payload_.size(); }
    bool canaries_intact() const;

private:
    template <typename Step>
    Outcome run_steps(Step steps);

    std::vector<uint8_t> payload_;
    std::vector<uint8_t> kernel_buffer_;
    std::vector<uint32_t> workspace_buffer_;
    size_t kernel_area_size_ = 0;
    size_t workspace_entries_ = 0;
    std::string wire_;
};

}  // namespace loader_harness
