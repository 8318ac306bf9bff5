// A host stand-in for platform/hw.h that records every access and holds the
// code to the UART protocol: each store to the transmit holding register must
// follow a line-status read showing bit 0x40, and the sender must see bit
// 0x40 again after its store before it returns.  A breach fails the running
// GoogleTest test; halt and the kernel jump throw so that control returns.
#pragma once

#include <stdint.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace fake_platform {

// Thrown by hw::halt().
struct Halted {};

// Thrown by hw::jump_to_kernel().
struct KernelEntered {
    uint32_t entry, a0, a1, a2, a3;
};

struct Access {
    enum class Kind { read, write };
    Kind kind;
    uint32_t address;
    uint32_t value;  // the value read or written
    bool operator==(const Access&) const = default;
};
void PrintTo(const Access& access, std::ostream* out);

struct CacheOp {
    enum class Kind { writeback_invalidate_d, invalidate_i };
    Kind kind;
    uint32_t address;
    bool operator==(const CacheOp&) const = default;
};

// The line status the fake shows when nothing scripted is pending: after each
// store, busy_status for busy_polls reads, then ready_status.  busy_status has
// every bit but 0x40 set, so only a test of bit 0x40 waits.
inline constexpr uint32_t busy_status = 0xBF;
inline constexpr uint32_t ready_status = 0x60;

// Clears every log and script; busy_polls is how many line-status reads
// after each store show the transmitter still busy.
void reset(int busy_polls = 0);

// Values that the next line-status reads return, in order, before the
// busy/ready model takes over again.
void script_line_status(const std::vector<uint32_t>& values);
// How many scripted values have not been read yet.
size_t scripted_line_status_left();

// Fails the test if a store has not yet been followed by a ready status read.
void expect_idle();

// The low bytes of the transmit-holding stores, in order (checks expect_idle).
std::string wire();
// The full words stored to the transmit holding register, in order.
const std::vector<uint32_t>& thr_words();
// Every register access, in order.
const std::vector<Access>& accesses();
// Every cache operation, in order.
const std::vector<CacheOp>& cache_ops();

}  // namespace fake_platform
