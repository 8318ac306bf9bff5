/*
 * Turns logged events into text, one line for each event. write_trace walks the log in recorded
 * order and calls describe on every event; that prints the program counter and index, then passes
 * the detail to the other describe, which visits the variant with Describer. The call operator for
 * the event's kind builds the words, with helpers that decode a jump's instruction word or name a
 * UART register. The log is read but not changed, and no state is kept between calls.
 */
#include "event_log.h"

#include <cinttypes>
#include <cstdio>

#include "mips.h"

namespace boardsim {
namespace {

const char* const register_names[32] = {"$zero", "$at", "$v0", "$v1", "$a0", "$a1", "$a2", "$a3",
                                        "$t0",   "$t1", "$t2", "$t3", "$t4", "$t5", "$t6", "$t7",
                                        "$s0",   "$s1", "$s2", "$s3", "$s4", "$s5", "$s6", "$s7",
                                        "$t8",   "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra"};

// Coprocessor-0 registers by number, as select 0 names them.
const char* const cp0_names[32] = {"Index",    "Random",  "EntryLo0", "EntryLo1", "Context", "PageMask", "Wired",
                                   "HWREna",   "BadVAddr", "Count",   "EntryHi",  "Compare", "Status",   "Cause",
                                   "EPC",      "PRId",    "Config",   "LLAddr",   "WatchLo", "WatchHi",  "cp0",
                                   "cp0",      "cp0",     "Debug",    "DEPC",     "PerfCnt", "ErrCtl",   "CacheErr",
                                   "TagLo",    "TagHi",   "ErrorEPC", "DESAVE"};

// Works from the instruction word alone, so it names the register jumped through but not its
// contents; Describer prints the target beside it. A jalr shows its link register only when that
// is not the usual $ra.
std::string jump_text(uint32_t word) {
    const char* rs = register_names[mips::rs(word)];
    const std::string hb = mips::has_hazard_barrier(word) ? ".hb" : "";
    if (mips::is_jr(word)) return "jr" + hb + " " + rs;
    if (mips::is_jalr(word)) {
        const uint32_t link = mips::rd(word);
        return "jalr" + hb + " " + (link == mips::ra ? "" : std::string(register_names[link]) + ", ") + rs;
    }
    if (mips::is_j(word)) return "j";
    if (mips::is_jal(word)) return "jal";
    return "not a jump";
}

std::string uart_register(uint32_t offset) {
    if (offset == Uart::thr_offset) return "thr";
    if (offset == Uart::lsr_offset) return "lsr";
    return "register " + hex(offset);
}

struct Describer {
    std::string operator()(const Mtc0Write& w) const {
        // The table knows select 0 alone, so other selects print as plain cp0 and the two numbers
        // in brackets tell them apart.
        const std::string name = w.select == 0 ? cp0_names[w.reg] : "cp0";
        return "mtc0 " + name + "(" + std::to_string(w.reg) + "," + std::to_string(w.select) + ") " + hex(w.value);
    }
    std::string operator()(const Ehb&) const { return "ehb"; }
    std::string operator()(const Sync&) const { return "sync"; }
    std::string operator()(const CacheOperation& c) const {
        // An 8-bit op prints as four characters, which with the terminator fit in 8.
        char op[8];
        std::snprintf(op, sizeof op, "0x%02x", c.op);
        const char* name = c.op == 0x15 ? " Hit_Writeback_Inv_D" : c.op == 0x10 ? " Hit_Invalidate_I" : "";
        return std::string("cache ") + op + name + " " + hex(c.address);
    }
    std::string operator()(const UartAccess& u) const {
        std::string text = "uart " + uart_register(u.offset) + " ";
        if (u.width != 4) text += std::to_string(u.width) + "-byte ";
        text += (u.store ? "store " : "load ") + hex(u.value);
        // A store to this offset says nothing of the transmitter, so only loads get the note.
        if (!u.store && u.offset == Uart::lsr_offset) {
            text += u.shows_transmitter_empty() ? " (transmitter empty)" : " (busy)";
        }
        return text;
    }
    std::string operator()(const PhaseEntry& p) const { return std::string("phase ") + phase_name(p.phase); }
    std::string operator()(const JumpIntoMainRoutine& j) const { return jump("decompress_and_boot", j); }
    std::string operator()(const JumpIntoKernel& j) const { return jump("kernel", j); }
    static std::string jump(const char* into, const Jump& j) {
        return std::string("jump into ") + into + " " + hex(j.target) + " by " + hex(j.word) + " " + jump_text(j.word);
    }
};

}  // namespace

// A new kind in EventDetail that no overload accepts stops the build here until Describer handles
// it.
std::string describe(const EventDetail& detail) { return std::visit(Describer{}, detail); }

std::string describe(const Event& event) {
    char place[40];
    // The longest text is 10 characters of address, 2 of " #", 20 digits and a space: 33, plus the
    // terminator.
    std::snprintf(place, sizeof place, "0x%08x #%" PRIu64 " ", event.pc, event.index);
    return place + describe(event.detail);
}

void write_trace(std::ostream& out, const EventLog& log) {
    for (const Event& event : log.all()) out << describe(event) << '\n';
}

}  // namespace boardsim
