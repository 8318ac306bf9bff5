// Per-32-byte-line coherence of the caches with memory.  The emulator always
// fetches the newest bytes, so a loader that skips a cache operation would
// still run; this model is what catches it.
#pragma once

#include <cstdint>
#include <vector>

namespace boardsim {

class CacheModel {
public:
    enum State : uint8_t {
        coherent = 0,
        dirty = 1,         // newest bytes only in the D-cache; the I-cache copy is stale
        written_back = 2,  // memory holds the newest bytes; the I-cache copy is still stale
    };
    static constexpr uint32_t line_shift = 5;
    static constexpr uint32_t line_size = 1u << line_shift;

    void reset(uint32_t ram_size) { lines_.assign(ram_size >> line_shift, coherent); }

    void store_cached(uint32_t physical) { lines_[physical >> line_shift] = dirty; }
    void store_uncached(uint32_t physical) {
        State& line = lines_[physical >> line_shift];
        if (line == coherent) line = written_back;
    }
    // Hit_Writeback_Inv_D.
    void writeback_invalidate_d(uint32_t physical) {
        State& line = lines_[physical >> line_shift];
        if (line == dirty) line = written_back;
    }
    // Hit_Invalidate_I: only a line already written back becomes fetchable;
    // invalidating first lets the next fetch refill from stale memory.
    void invalidate_i(uint32_t physical) {
        State& line = lines_[physical >> line_shift];
        if (line == written_back) line = coherent;
    }

    State state(uint32_t physical) const { return lines_[physical >> line_shift]; }

    // First line in [first, last] (physical byte addresses) that a cached
    // fetch would read stale, or -1.
    struct StaleLines {
        uint32_t count = 0;
        int64_t first = -1;  // address of the first, or -1
    };
    // The lines of [begin, end) that a fetch would not read as written.
    StaleLines stale_lines(uint32_t begin, uint32_t end) const {
        StaleLines stale;
        for (uint32_t line = begin >> line_shift; line < (end + line_size - 1) >> line_shift; ++line) {
            if (lines_[line] == coherent) continue;
            if (stale.count++ == 0) stale.first = int64_t{line} << line_shift;
        }
        return stale;
    }

private:
    std::vector<State> lines_;
};

}  // namespace boardsim
