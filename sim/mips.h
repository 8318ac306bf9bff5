// The few MIPS32 encodings the board recognises in guest code.
#pragma once

#include <cstdint>
#include <optional>

namespace boardsim::mips {

inline constexpr uint32_t physical_mask = 0x1FFFFFFF;

inline uint32_t opcode(uint32_t word) { return word >> 26; }
inline uint32_t rs(uint32_t word) { return word >> 21 & 31; }
inline uint32_t rt(uint32_t word) { return word >> 16 & 31; }
inline uint32_t rd(uint32_t word) { return word >> 11 & 31; }
inline int32_t immediate(uint32_t word) { return static_cast<int16_t>(word & 0xFFFF); }

inline bool is_cache(uint32_t word) { return opcode(word) == 0x2F; }
inline bool is_mtc0(uint32_t word) { return (word & 0xFFE007F8) == 0x40800000; }
inline bool is_mfc0(uint32_t word) { return (word & 0xFFE007F8) == 0x40000000; }
inline bool is_sync(uint32_t word) { return (word & 0xFFFFF83F) == 0x0000000F; }
inline bool is_ehb(uint32_t word) { return word == 0x000000C0; }
inline uint32_t cp0_select(uint32_t word) { return word & 7; }
inline constexpr uint32_t cp0_status = 12;

// Register jumps (SPECIAL, funct 8 and 9); bit 10 is the hazard-barrier hint.
inline bool is_jr(uint32_t word) { return (word & 0xFC1FFBFF) == 0x00000008; }
inline bool is_jalr(uint32_t word) { return (word & 0xFC1F03FF) == 0x00000009; }
inline bool has_hazard_barrier(uint32_t word) { return word & 0x400; }
// jr without the hint: a jump that neither links nor clears hazards.
inline bool is_plain_jr(uint32_t word) { return is_jr(word) && !has_hazard_barrier(word); }
inline bool is_j(uint32_t word) { return opcode(word) == 2; }
inline bool is_jal(uint32_t word) { return opcode(word) == 3; }
inline constexpr uint32_t ra = 31;

// `b .`, `bgez $0, .` or `j .` at address: a branch to itself.
inline bool is_branch_to_self(uint32_t word, uint32_t address) {
    return word == 0x1000FFFF || word == 0x0401FFFF || word == (0x08000000 | (address >> 2 & 0x03FFFFFF));
}
// sll $0, $0, n: nop, ssnop, ehb.
inline bool is_no_op(uint32_t word) { return (word & ~0x7C0u) == 0; }

struct Access {
    bool store;
    int size;
    uint32_t base;
    int32_t offset;
    bool partial;  // lwl/lwr/swl/swr: never misaligned
    uint32_t address = 0;  // filled in by the caller from the base register
};

inline std::optional<Access> decode_access(uint32_t word) {
    const uint32_t op = opcode(word);
    int size = 0;
    switch (op) {
    case 0x20: case 0x24: case 0x28: size = 1; break;             // lb lbu sb
    case 0x21: case 0x25: case 0x29: size = 2; break;             // lh lhu sh
    case 0x22: case 0x23: case 0x26: case 0x30:                   // lwl lw lwr ll
    case 0x2A: case 0x2B: case 0x2E: case 0x38: size = 4; break;  // swl sw swr sc
    default: return std::nullopt;
    }
    const bool partial = op == 0x22 || op == 0x26 || op == 0x2A || op == 0x2E;
    return Access{op >= 0x28, size, rs(word), immediate(word), partial};
}

}  // namespace boardsim::mips
