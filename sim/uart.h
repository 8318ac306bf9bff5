// The console UART as the loader sees it: a transmit holding register and a
// line status register whose transmitter-empty bit clears after each store.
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

    // busy_polls: line status reads that show the transmitter busy after each
    // store (and after reset, for what the boot firmware still sent).
    explicit Uart(uint32_t busy_polls = 0) : busy_polls_(busy_polls), busy_reads_left_(busy_polls) {}

    uint32_t read_status() {
        if (busy_reads_left_ > 0) {
            --busy_reads_left_;
            return 0;
        }
        polled_empty_ = true;
        unconfirmed_store_ = false;
        return transmitter_empty | holding_empty;
    }

    // False when no status read has shown the transmitter empty since the
    // previous store: the byte would overrun the one before it.
    bool transmit(uint32_t word) {
        if (!polled_empty_) return false;
        words_.push_back(word);
        bytes_.push_back(static_cast<uint8_t>(word));
        polled_empty_ = false;
        unconfirmed_store_ = true;
        busy_reads_left_ = busy_polls_;
        return true;
    }

    // The last byte stored has been seen to leave the transmitter.
    bool idle() const { return !unconfirmed_store_; }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<uint32_t>& words() const { return words_; }
    void clear_log() {
        bytes_.clear();
        words_.clear();
    }

private:
    uint32_t busy_polls_;
    uint32_t busy_reads_left_;
    bool polled_empty_ = false;
    bool unconfirmed_store_ = false;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> words_;
};

}  // namespace boardsim
