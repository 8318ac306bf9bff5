// The console UART as the loader sees it: a transmit holding register and a
// line status register, with the protocol the loader owes it checked: a wait
// for the transmitter-empty bit before and after every byte.
#pragma once

#include <cstdint>
#include <vector>

namespace boardsim {

class Uart {
public:
    static constexpr uint32_t thr_offset = 0x00;
    static constexpr uint32_t lsr_offset = 0x14;
    static constexpr uint32_t transmitter_empty = 0x40;
    static constexpr uint32_t holding_empty = 0x20;
    // Every other bit set while busy, so that a poll of any bit but 0x40 is caught.
    static constexpr uint32_t busy_status = 0xFF & ~transmitter_empty;
    static constexpr uint32_t idle_status = transmitter_empty | holding_empty;  // as a 16550 shows it

    // busy_polls: line status reads that show the transmitter busy after each
    // store (and after reset, for what the boot firmware still sent).
    explicit Uart(uint32_t busy_polls = 0) : busy_polls_(busy_polls), busy_reads_left_(busy_polls) {}

    uint32_t read_status() {
        if (busy_reads_left_ > 0) {
            --busy_reads_left_;
            return busy_status;
        }
        if (empty_reads_since_store_ < 2) ++empty_reads_since_store_;
        return idle_status;
    }

    // Why a store of word to the transmit register breaks the protocol, or
    // null when the byte goes out. Between two stores two reads must have
    // shown the transmitter empty: the first closes the previous byte's wait
    // after, a later one is this byte's wait before. The first byte needs one,
    // the wait for what the boot firmware still sent.
    const char* transmit(uint32_t word) {
        const uint32_t needed = stored_ ? 2 : 1;
        if (empty_reads_since_store_ == 0) return "store to the transmit register while the transmitter is busy";
        if (empty_reads_since_store_ < needed) {
            return "store to the transmit register after one status read that showed the transmitter empty since "
                   "the previous byte: the wait after that byte or the wait before this one is missing";
        }
        words_.push_back(word);
        bytes_.push_back(static_cast<uint8_t>(word));
        stored_ = true;
        empty_reads_since_store_ = 0;
        busy_reads_left_ = busy_polls_;
        return nullptr;
    }

    // The last byte stored has been seen to leave the transmitter.
    bool idle() const { return !stored_ || empty_reads_since_store_ > 0; }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<uint32_t>& words() const { return words_; }
    void clear_log() {
        bytes_.clear();
        words_.clear();
    }

private:
    uint32_t busy_polls_;
    uint32_t busy_reads_left_;
    uint32_t empty_reads_since_store_ = 0;  // counted up to 2, all the rule needs
    bool stored_ = false;  // across runs: the log is cleared, the transmitter is not
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> words_;
};

}  // namespace boardsim
