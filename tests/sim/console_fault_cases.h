// The console fixture's ways to break the UART protocol, shared by the
// board's tests and the command's.
#pragma once

#include <cstdint>

namespace boardsim {

struct ConsoleFault {
    const char* name;
    uint32_t scenario;    // a0 of the console_faults fixture
    uint32_t busy_polls;  // > 0 where the fault shows only with a busy UART
    const char* fault_at;  // symbol of the faulting instruction; null: the kernel address
    const char* message;
};

inline constexpr const char* missing_wait = "the wait after that byte or the wait before this one is missing";
inline constexpr const char* busy = "store to the transmit register while the transmitter is busy";

inline constexpr ConsoleFault console_faults[] = {
    {"polls_bit_0x20", 1, 2, "other_bit_fault", busy},
    {"no_wait_before_the_first_byte", 2, 0, "no_wait_before_fault", busy},
    {"one_wait_between_two_bytes", 3, 0, "one_wait_between_fault", missing_wait},
    {"one_wait_between_two_bytes_busy", 3, 3, "one_wait_between_fault", missing_wait},
    {"single_read_while_busy", 4, 1, "single_read_fault", busy},
    {"halt_before_the_last_byte_left", 5, 0, "halt_here", "halted with the last console byte not seen to leave"},
    {"kernel_entered_before_the_last_byte_left", 6, 0, nullptr,
     "kernel entered with the last console byte not seen to leave"},
    {"halfword_store", 7, 0, "halfword_store_fault", "2-byte store to 0xbe000c00"},
    {"byte_load", 8, 0, "byte_load_fault", "1-byte load from 0xbe000c14"},
    {"halfword_load", 9, 0, "halfword_load_fault", "2-byte load from 0xbe000c14"},
};

}  // namespace boardsim
