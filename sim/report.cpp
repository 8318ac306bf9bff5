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
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string line(const std::string& label, const std::string& value) {
    std::string text = label;
    text.resize(std::max<size_t>(text.size() + 1, 18), ' ');
    return text + value + "\n";
}

struct CacheOpCounts {
    uint64_t writeback_d = 0, invalidate_i = 0;
};

CacheOpCounts count_ops(const std::vector<CacheOp>& log) {
    CacheOpCounts counts;
    for (const CacheOp& op : log) {
        counts.writeback_d += op.op == 0x15;
        counts.invalidate_i += op.op == 0x10;
    }
    return counts;
}

}  // namespace

std::string terminal_text(const std::vector<uint8_t>& bytes) {
    std::string text;
    TerminalFilter filter;
    for (uint8_t byte : bytes) filter.feed(byte, text);
    return text;
}

std::string describe_kernel_entry(const KernelEntry& k, const Config& config) {
    std::string text = "kernel entered at " + hex(k.pc) + ": a0 " + hex(k.a[0]) + " a1 " + hex(k.a[1]) + " a2 " +
                       hex(k.a[2]) + " a3 " + hex(k.a[3]) + " sp " + hex(k.sp) + ", Status " + hex(k.status) +
                       " Cause " + hex(k.cause) + " Count " + hex(k.count) + " Compare " + hex(k.compare) + "; ";
    text += !config.cache_model ? "kernel area coherence not modelled"
            : k.stale_lines == 0 ? "kernel area coherent"
                                 : "kernel area NOT coherent: " + grouped(k.stale_lines) + " stale lines from " +
                                       hex(*k.first_stale_line);
    text += k.console_idle ? "; console idle" : "; console NOT idle (last byte not seen to leave the UART)";
    return text;
}

std::string describe_end(const RunResult& result, const Config& config) {
    // After a kernel run, its entry first, then how the kernel ended.
    const std::string entry = result.kernel ? describe_kernel_entry(*result.kernel, config) : "";
    const std::string then = result.kernel ? entry + "\nboardsim: then " : "";
    switch (result.end) {
    case End::kernel_entered: return entry;
    case End::halted: {
        std::string text = then + (result.kernel ? "the kernel halted at " : "halted at ") + hex(result.pc);
        if (result.halt) {
            text += ": Status " + hex(result.halt->status) +
                    (result.halt->console_idle ? "; console idle" : "; console NOT idle");
        }
        return text;
    }
    case End::fault: return then + (result.kernel ? "fault in the kernel: " : "fault: ") + result.message + " (pc " + hex(result.pc) + ")";
    case End::budget_exhausted:
        return then + "budget of " + grouped(config.budget) + " instructions exhausted at " + hex(result.pc);
    case End::returned: return "returned, v0 " + hex(result.v0);
    case End::stopped: return "stopped at " + hex(result.pc);
    }
    return {};
}

std::string stats_text(const Board& board, const RunResult& result) {
    std::string text = line("instructions", grouped(board.instructions()));
    for (int p = 0; p < phase_count; ++p) {
        text += line(std::string("  ") + phase_name(static_cast<Phase>(p)), grouped(board.phase_instructions()[p]));
    }
    text += line("uart bytes", grouped(board.uart_bytes().size()));
    const CacheOpCounts ops = count_ops(board.cache_log());
    text += line("cache ops", grouped(board.cache_log().size()) + " (0x15 " + grouped(ops.writeback_d) + ", 0x10 " +
                                  grouped(ops.invalidate_i) + "), unexpected " +
                                  grouped(board.unexpected_cache_ops().size()));
    text += line("cp0 and barriers", grouped(board.mtc0_log().size()) + " mtc0, " + grouped(board.sync_count()) +
                                         " sync, " + grouped(board.ehb_count()) + " ehb");
    const Config& c = board.config();
    text += line("checks", std::string("cache model ") + (c.cache_model ? "on" : "off") + ", write policy " +
                               (c.write_policy ? "on" : "off"));
    char timing[96];
    std::snprintf(timing, sizeof timing, "%.3f s, %.1f M instructions/s", result.seconds,
                  result.seconds > 0 ? board.instructions() / result.seconds / 1e6 : 0.0);
    text += line("wall time", timing);
    return text;
}

std::string json_report(const Board& board, const RunResult& result) {
    using nlohmann::json;
    json j;
    j["end"] = end_name(result.end);
    j["pc"] = result.pc;
    j["summary"] = describe_end(result, board.config());
    if (!result.message.empty()) j["message"] = result.message;
    if (result.kernel) {
        const KernelEntry& k = *result.kernel;
        j["kernel"] = {{"pc", k.pc},
                       {"a", k.a},
                       {"sp", k.sp},
                       {"status", k.status},
                       {"cause", k.cause},
                       {"count", k.count},
                       {"compare", k.compare},
                       {"stale_lines", k.stale_lines},
                       {"coherent", k.stale_lines == 0},
                       {"console_idle", k.console_idle}};
        if (k.first_stale_line) j["kernel"]["first_stale_line"] = *k.first_stale_line;
    }
    if (result.halt) j["halt"] = {{"status", result.halt->status}, {"console_idle", result.halt->console_idle}};
    json phases = json::object();
    for (int p = 0; p < phase_count; ++p) phases[phase_name(static_cast<Phase>(p))] = board.phase_instructions()[p];
    j["instructions"] = {{"total", board.instructions()}, {"phases", phases}};
    j["uart"] = {{"bytes", board.uart_bytes().size()}, {"console", terminal_text(board.uart_bytes())}};
    const CacheOpCounts ops = count_ops(board.cache_log());
    json unexpected = json::array();
    for (const CacheOp& op : board.unexpected_cache_ops()) {
        unexpected.push_back({{"pc", op.pc}, {"op", op.op}, {"address", op.address}});
    }
    j["cache_ops"] = {{"total", board.cache_log().size()},
                      {"writeback_invalidate_d", ops.writeback_d},
                      {"invalidate_i", ops.invalidate_i},
                      {"unexpected", unexpected}};
    json mtc0 = json::array();
    for (const Cp0Write& w : board.mtc0_log()) {
        mtc0.push_back({{"pc", w.pc}, {"reg", w.reg}, {"sel", w.sel}, {"value", w.value}});
    }
    j["mtc0"] = mtc0;
    j["sync"] = board.sync_count();
    j["ehb"] = board.ehb_count();
    j["checks"] = {{"cache_model", board.config().cache_model}, {"write_policy", board.config().write_policy}};
    j["seconds"] = result.seconds;
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace boardsim
