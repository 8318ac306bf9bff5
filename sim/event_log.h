// One ordered record of what a run did that order rules speak of: CP0
// writes, barriers, cache operations, UART accesses, phase changes and the
// two control transfers (into the main routine and into the kernel).  Each
// event carries the PC of its instruction and the number of guest
// instructions executed before it.
#pragma once

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "image.h"
#include "uart.h"

namespace boardsim {

// Each kind's fields fit in 8 bytes, so that an event takes 24: the
// largest kernel's maintenance alone logs two million of them.
struct Mtc0Write {
    uint32_t value;
    uint8_t reg;
    uint8_t select;
};
struct Ehb {};
struct Sync {};
struct CacheOperation {
    uint32_t address;
    uint8_t op;
};
struct UartAccess {
    uint32_t value;   // stored, or loaded
    uint16_t offset;  // from the UART's base
    uint8_t width;    // bytes
    bool store;
    bool shows_transmitter_empty() const { return !store && (value & Uart::transmitter_empty); }
};
struct PhaseEntry {
    Phase phase;
};
// The jump that entered the main routine, or the kernel.
struct Jump {
    uint32_t target;
    uint32_t word;  // the jump instruction
};
struct JumpIntoMainRoutine : Jump {};
struct JumpIntoKernel : Jump {};

using EventDetail =
    std::variant<Mtc0Write, Ehb, Sync, CacheOperation, UartAccess, PhaseEntry, JumpIntoMainRoutine, JumpIntoKernel>;

struct Event {
    uint64_t index;  // guest instructions executed before this one
    uint32_t pc;
    EventDetail detail;

    template <class Kind> bool is() const { return std::holds_alternative<Kind>(detail); }
    template <class Kind> const Kind& as() const { return std::get<Kind>(detail); }
};

// An event of one kind with its place: the kind's fields plus index and pc.
template <class Kind>
struct Logged : Kind {
    uint64_t index;
    uint32_t pc;
};

class EventLog {
public:
    void record(uint64_t index, uint32_t pc, EventDetail detail) { events_.push_back({index, pc, detail}); }
    void clear() { events_.clear(); }

    const std::deque<Event>& all() const { return events_; }
    size_t size() const { return events_.size(); }
    const Event& operator[](size_t position) const { return events_[position]; }

    template <class Kind> std::vector<Logged<Kind>> of() const {
        std::vector<Logged<Kind>> found;
        for (const Event& e : events_)
            if (const Kind* k = std::get_if<Kind>(&e.detail)) found.push_back({*k, e.index, e.pc});
        return found;
    }
    template <class Kind> size_t count() const {
        size_t n = 0;
        for (const Event& e : events_) n += e.is<Kind>();
        return n;
    }

private:
    std::deque<Event> events_;  // grows without copying
};

// What happened, e.g. "mtc0 Status(12,0) 0x10400000".
std::string describe(const EventDetail& detail);
// One line: pc, index and what happened: "0x80001010 #4 mtc0 Status(12,0) 0x10400000".
std::string describe(const Event& event);
// Every event, one a line.
void write_trace(std::ostream& out, const EventLog& log);

}  // namespace boardsim
