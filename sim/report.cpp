/*
 * Turns the outcome of a run into text for people and JSON for programs. The figures come from the
 * Board, its counters and event log, and the ending comes from the RunResult; everything is passed
 * in by const reference and nothing is kept between calls. describe_end words the ending, and
 * json_report reuses it as its summary, so the two cannot disagree. stats_text and json_report
 * draw on the same helpers for cache operation counts and speed. The figures make sense once the
 * run has ended, since they are read as they stand at the time of the call.
 */
#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace boardsim {
namespace {

// 1234567 -> "1,234,567"
std::string grouped(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in front of a digit when the digits still to come, this one included, are a
        // multiple of three: in 1234567 that is at i = 1 (6 left) and i = 4 (3 left). The test i >
        // 0 keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string line(const std::string& label, const std::string& value) {
    std::string text = label;
    // Values start in column 32, but a label of 32 characters or more still gets one space, so
    // label and value never run together. "instructions", 12 characters, gets 20 spaces.
    text.resize(std::max<size_t>(text.size() + 1, 32), ' ');
    return text + value + "\n";
}

// The phases as a firmware engineer names them, in Phase order.
const char* phase_label(Phase phase) {
    // Indexed by the enum value, so a new Phase needs its label at the same position. If
    // phase_count grows and this list does not, the last entries are null, and stats_text would
    // build a string from a null pointer.
    static const char* const labels[phase_count] = {
        "start-up (entry, relocation)", "console output", "LZMA header", "decoding", "kernel cache maintenance",
        "main routine", "kernel", "other"};
    return labels[static_cast<int>(phase)];
}

struct CacheOpCounts {
    uint64_t writeback_d = 0, invalidate_i = 0;
};

CacheOpCounts count_ops(const EventLog& log) {
    CacheOpCounts counts;
    for (const Event& e : log.all()) {
        if (!e.is<CacheOperation>()) continue;
        // Adds 1 or 0 from the comparison. Operations with another code land in neither counter,
        // so the two need not add up to the total that the reports print beside them.
        counts.writeback_d += e.as<CacheOperation>().op == 0x15;
        counts.invalidate_i += e.as<CacheOperation>().op == 0x10;
    }
    return counts;
}

uint64_t instructions_per_second(const Board& board, const RunResult& result) {
    // A run too short for the clock to measure reports 0 instead of dividing by zero. The cast
    // drops the fraction.
    return result.seconds > 0 ? static_cast<uint64_t>(board.instructions() / result.seconds) : 0;
}

// A 32-bit word (address or register) as a number and, under KEY_hex, as an
// address is written everywhere else.
void put_word(nlohmann::json& j, const std::string& key, uint32_t value) {
    // With key "pc" and 0x80001000 this writes 2147487744 under "pc" and the hexadecimal text
    // under "pc_hex".
    j[key] = value;
    j[key + "_hex"] = hex(value);
}

}  // namespace

std::string terminal_text(const std::vector<uint8_t>& bytes) {
    std::string text;
    // One filter serves the whole sequence, because whether a CR is dropped depends on the byte
    // before it: "a\n\rb" becomes "a\nb", while a CR after any other byte stays.
    TerminalFilter filter;
    for (uint8_t byte : bytes) filter.feed(byte, text);
    return text;
}

std::string describe_kernel_entry(const KernelEntry& k, const Config& config) {
    std::string text = "kernel entered at " + hex(k.pc) + ": a0 " + hex(k.a[0]) + " a1 " + hex(k.a[1]) + " a2 " +
                       hex(k.a[2]) + " a3 " + hex(k.a[3]) + " sp " + hex(k.sp) + ", Status " + hex(k.status) +
                       " Cause " + hex(k.cause) + " Count " + hex(k.count) + " Compare " + hex(k.compare);
    // Without the cache model a successful entry says nothing about whether the caches match
    // memory, so the line says so itself.
    if (!config.cache_model) text += "; kernel area coherence not modelled";
    return text;
}

std::string describe_end(const RunResult& result, const Config& config) {
    // After a kernel run, its entry first, then how the kernel ended.
    const std::string entry = result.kernel ? describe_kernel_entry(*result.kernel, config) : "";
    // Empty when no kernel was entered, so the cases below can put it in front without asking.
    // After a kernel run it ends the entry line and opens the second one.
    const std::string then = result.kernel ? entry + "\nboardsim: then " : "";
    switch (result.end) {
    // Relies on result.kernel being set for this ending; otherwise the description would be empty.
    case End::kernel_entered: return entry;
    case End::halted: {
        std::string text = then + (result.kernel ? "the kernel halted at " : "halted at ") + hex(result.pc);
        if (result.halt) {
            text += ": Status " + hex(result.halt->status) +
                    (result.halt->console_idle ? "; console idle" : "; console NOT idle");
        }
        return text;
    }
    case End::fault: {
        // With a kernel entry on record the loader had already done its part, so the fault is put
        // down to the kernel.
        const std::string where = result.kernel ? "the kernel faulted after a correct handoff: " : "fault: ";
        return then + where + result.message + " (pc " + hex(result.pc) + ")";
    }
    case End::budget_exhausted:
        if (result.kernel) {
            return then + "the kernel ran to the end of the budget of " + grouped(config.budget) + " instructions, at " +
                   hex(result.pc);
        }
        return "budget of " + grouped(config.budget) + " instructions exhausted at " + hex(result.pc);
    case End::returned: return "returned, v0 " + hex(result.v0);
    case End::stopped: return "stopped at " + hex(result.pc);
    }
    // Reached when result.end matches none of the cases; the summary is then empty.
    return {};
}

std::string stats_text(const Board& board, const RunResult& result, const ReportOptions& options) {
    std::string text = line("instructions", grouped(board.instructions()));
    for (int p = 0; p < phase_count; ++p) {
        text += line(std::string("  ") + phase_label(static_cast<Phase>(p)), grouped(board.phase_instructions()[p]));
    }
    text += line("UART bytes", grouped(board.uart_bytes().size()));
    const EventLog& events = board.events();
    const CacheOpCounts ops = count_ops(events);
    text += line("cache operations", grouped(events.count<CacheOperation>()));
    text += line("  Hit_Writeback_Inv_D (0x15)", grouped(ops.writeback_d));
    text += line("  Hit_Invalidate_I (0x10)", grouped(ops.invalidate_i));
    // Taken from the board's own list, not from count_ops, so the three indented rows are not a
    // breakdown that must add up to the total.
    text += line("  unexpected", grouped(board.unexpected_cache_ops().size()));
    text += line("CP0 writes and barriers", grouped(events.count<Mtc0Write>()) + " mtc0, " + grouped(events.count<Sync>()) +
                                                " sync, " + grouped(events.count<Ehb>()) + " ehb");
    const Config& c = board.config();
    text += line("checks", std::string("cache model ") + (c.cache_model ? "on" : "off") + ", write policy " +
                               (c.write_policy ? "on" : "off"));
    if (options.with_timing) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f s", result.seconds);
        text += line("wall time", std::string(seconds) + ", " + grouped(instructions_per_second(board, result)) +
                                      " instructions/s");
    }
    return text;
}

std::string json_report(const Board& board, const RunResult& result, const ReportOptions& options) {
    using nlohmann::json;
    // The default json object sorts its keys by name, so the order of the assignments below does
    // not show in the output, and the phases come out alphabetically, not in boot order.
    json j;
    j["end"] = end_name(result.end);
    put_word(j, "pc", result.pc);
    j["summary"] = describe_end(result, board.config());
    // "message", "kernel", "halt" and "timing" appear just when there is something to put in them;
    // a reader has to test for the key.
    if (!result.message.empty()) j["message"] = result.message;
    if (result.kernel) {
        const KernelEntry& k = *result.kernel;
        json kernel;
        put_word(kernel, "pc", k.pc);
        kernel["a"] = k.a;
        json a_hex = json::array();
        for (uint32_t word : k.a) a_hex.push_back(hex(word));
        kernel["a_hex"] = a_hex;
        put_word(kernel, "sp", k.sp);
        put_word(kernel, "status", k.status);
        put_word(kernel, "cause", k.cause);
        put_word(kernel, "count", k.count);
        put_word(kernel, "compare", k.compare);
        j["kernel"] = kernel;
    }
    if (result.halt) {
        json halt = {{"console_idle", result.halt->console_idle}};
        put_word(halt, "status", result.halt->status);
        j["halt"] = halt;
    }
    json phases = json::object();
    for (int p = 0; p < phase_count; ++p) phases[phase_name(static_cast<Phase>(p))] = board.phase_instructions()[p];
    j["instructions"] = {{"total", board.instructions()}, {"phases", phases}};
    // "bytes" counts what went over the wire, while "console" has the CR after each LF removed, so
    // the text can be shorter than the count.
    j["uart"] = {{"bytes", board.uart_bytes().size()}, {"console", terminal_text(board.uart_bytes())}};
    const EventLog& events = board.events();
    const CacheOpCounts ops = count_ops(events);
    // Made an array explicitly: a default json value with nothing pushed would print as null, and
    // a run without unexpected operations should give []. The same holds for mtc0 below.
    json unexpected = json::array();
    for (const auto& op : board.unexpected_cache_ops()) {
        json entry = {{"op", op.op}};
        put_word(entry, "pc", op.pc);
        put_word(entry, "address", op.address);
        unexpected.push_back(entry);
    }
    j["cache_ops"] = {{"total", events.count<CacheOperation>()},
                      {"writeback_invalidate_d", ops.writeback_d},
                      {"invalidate_i", ops.invalidate_i},
                      {"unexpected", unexpected}};
    json mtc0 = json::array();
    for (const auto& w : events.of<Mtc0Write>()) {
        json entry = {{"reg", w.reg}, {"sel", w.select}};
        put_word(entry, "pc", w.pc);
        put_word(entry, "value", w.value);
        mtc0.push_back(entry);
    }
    j["mtc0"] = mtc0;
    j["sync"] = events.count<Sync>();
    j["ehb"] = events.count<Ehb>();
    j["checks"] = {{"cache_model", board.config().cache_model}, {"write_policy", board.config().write_policy}};
    if (options.with_timing) {
        j["timing"] = {{"seconds", result.seconds}, {"instructions_per_second", instructions_per_second(board, result)}};
    }
    // The console text can hold bytes that are not valid UTF-8, for instance after a faulty boot.
    // The replace handler puts the replacement character in their place; the default handler would
    // throw and lose the whole report.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace boardsim
