/*
 * Plays the hardware for code under test: the hw functions at the end act on one global state,
 * which the fake_platform functions set up and inspect. Each read32 takes its answer from
 * next_line_status and counts the ready ones; each write32 checks that count, then clears it and
 * starts a new busy countdown. The state outlives a single test, so reset has to run before a test
 * that needs empty logs.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <ostream>

#include "hw.h"

namespace fake_platform {
namespace {

struct State {
    int busy_polls = 0;
    // Zero until the first store, so busy_polls has no effect on the opening wait before it.
    int busy_reads_left = 0;
    std::deque<uint32_t> script;
    // Line-status reads showing 0x40 since the last store (or since reset).
    int ready_reads_since_store = 0;
    size_t stores = 0;
    std::vector<uint32_t> thr_words;
    std::vector<Access> accesses;
    std::vector<CacheOp> cache_ops;
};

State state;

std::string hex(uint32_t value) {
    // Room for "0x", eight digits and the terminating zero.
    char text[11];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

uint32_t next_line_status() {
    // Scripted values go first and leave busy_reads_left alone, so a countdown they interrupt
    // resumes where it stopped.
    if (!state.script.empty()) {
        const uint32_t value = state.script.front();
        state.script.pop_front();
        return value;
    }
    if (state.busy_reads_left > 0) {
        --state.busy_reads_left;
        return busy_status;
    }
    return ready_status;
}

// Between two stores there must be the previous sender's closing wait and the
// next sender's opening wait: two ready reads.  Before the first, one.
void check_store_allowed(uint32_t value) {
    const int needed = state.stores == 0 ? 1 : 2;
    if (state.ready_reads_since_store >= needed) return;
    // This failure is not fatal: write32 carries on and records the store.
    ADD_FAILURE() << "store #" << state.stores << " of " << hex(value)
                  << " to the transmit holding register after "
                  << state.ready_reads_since_store << " ready line-status read(s); "
                  << needed << " needed (a wait for bit 0x40 is missing before this "
                  << "store or after the previous one)";
}

}  // namespace

void PrintTo(const Access& access, std::ostream* out) {
    *out << (access.kind == Access::Kind::read ? "read " : "write ") << hex(access.address)
         << " = " << hex(access.value);
}

void reset(int busy_polls) {
    state = State{};
    state.busy_polls = busy_polls;
}

void script_line_status(const std::vector<uint32_t>& values) {
    state.script.insert(state.script.end(), values.begin(), values.end());
}

size_t scripted_line_status_left() { return state.script.size(); }

void expect_idle() {
    // write32 zeroes the count at each store, so any ready read counted here came after the last
    // one.
    if (state.stores == 0 || state.ready_reads_since_store > 0) return;
    ADD_FAILURE() << "the last store to the transmit holding register was not followed by "
                     "a line-status read showing bit 0x40";
}

std::string wire() {
    // A missing closing wait fails the test here, yet the bytes are still returned.
    expect_idle();
    std::string bytes;
    for (uint32_t word : state.thr_words) bytes.push_back(static_cast<char>(word & 0xFF));
    return bytes;
}

// These three return references into the live state: later accesses show through them, and reset
// empties what they refer to.
const std::vector<uint32_t>& thr_words() { return state.thr_words; }
const std::vector<Access>& accesses() { return state.accesses; }
const std::vector<CacheOp>& cache_ops() { return state.cache_ops; }

}  // namespace fake_platform

namespace hw {

using fake_platform::state;

uint32_t read32(Reg32 reg) {
    if (reg.address != uart::lsr.address) {
        ADD_FAILURE() << "read of register " << fake_platform::hex(reg.address)
                      << "; only the line status register may be read";
        // A refused read is logged as 0 and uses up neither a scripted value nor a busy read.
        state.accesses.push_back({fake_platform::Access::Kind::read, reg.address, 0});
        return 0;
    }
    const uint32_t value = fake_platform::next_line_status();
    if (value & uart::lsr_transmitter_empty) ++state.ready_reads_since_store;
    state.accesses.push_back({fake_platform::Access::Kind::read, reg.address, value});
    return value;
}

void write32(Reg32 reg, uint32_t value) {
    // Logged before the address check, so accesses() also shows refused writes.
    state.accesses.push_back({fake_platform::Access::Kind::write, reg.address, value});
    if (reg.address != uart::thr.address) {
        ADD_FAILURE() << "write of " << fake_platform::hex(value) << " to register "
                      << fake_platform::hex(reg.address)
                      << "; only the transmit holding register may be written";
        return;
    }
    // The check must precede the updates below, since it judges the reads made since the previous
    // store.
    fake_platform::check_store_allowed(value);
    state.thr_words.push_back(value);
    ++state.stores;
    state.ready_reads_since_store = 0;
    state.busy_reads_left = state.busy_polls;
}

void cache_writeback_invalidate_d(uint32_t address) {
    state.cache_ops.push_back({fake_platform::CacheOp::Kind::writeback_invalidate_d, address});
}

void cache_invalidate_i(uint32_t address) {
    state.cache_ops.push_back({fake_platform::CacheOp::Kind::invalidate_i, address});
}

void halt() { throw fake_platform::Halted{}; }

void jump_to_kernel(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    throw fake_platform::KernelEntered{entry, a0, a1, a2, a3};
}

}  // namespace hw
