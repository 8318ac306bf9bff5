// boardsim: boots a boot image on the simulated MT7621 board.
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "board.h"
#include "report.h"

namespace {

using namespace boardsim;

// These are the process's exit statuses and must agree with the list that ends the usage text.
enum Exit { kernel_entered = 0, halted = 1, fault = 2, budget_exhausted = 3, bad_input = 4, kernel_fault = 5 };

const char usage[] =
    "usage: boardsim IMAGE [options]\n"
    "  --map FILE          link map (default: IMAGE with .elf replaced by .map)\n"
    "  --ram SIZE          board RAM, bytes or with K/M suffix (default 64M)\n"
    "  --fill SPEC         RAM content before loading: zero, byte:N or random:SEED\n"
    "  --a0 .. --a3 VALUE  argument registers from the boot firmware\n"
    "  --status VALUE      coprocessor-0 Status at entry (default 0x00400004)\n"
    "  --at-link           enter at the link address (the in-place path)\n"
    "  --run-kernel        keep running the kernel after the handoff\n"
    "  --budget N          instruction budget (default 4000000000)\n"
    "  --busy-polls N      status reads that show the UART busy after each byte\n"
    "  --no-cache-model    do not model the caches (to measure their cost)\n"
    "  --no-write-policy   do not check where the loader stores\n"
    "  --stats             print the figures of the run\n"
    "  --json              print the run as JSON instead of the console\n"
    "  --stable            leave out the wall time, so that runs compare byte for byte\n"
    "  --raw               console bytes as sent (LF CR line ends)\n"
    "  --trace FILE        write every CP0 write, barrier, cache op, UART access,\n"
    "                      phase change and jump of the run to FILE, one a line\n"
    "  -h, --help          this text\n"
    "  --version           the simulator's version\n"
    "exit status:\n"
    "  0  kernel entered (with --run-kernel: the kernel halted or ran to the end of the budget)\n"
    "  1  the loader halted\n"
    "  2  fault, an incorrect handoff among them (kernel area not coherent or console not idle)\n"
    "  3  instruction budget exhausted in the loader\n"
    "  4  bad input\n"
    "  5  kernel fault after a correct handoff (--run-kernel)\n";

// Base 0 lets the prefix choose the base: 0x10 is 16, 010 is 8 and 10 is ten. Limit is the largest
// value accepted.
uint64_t number(const char* option, const char* text, uint64_t limit) {
    char* end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // The minus sign needs its own test, because strtoull would turn -1 into the largest unsigned
    // value. end == text catches an empty value, *end trailing text.
    if (errno || end == text || *end || text[0] == '-' || value > limit) {
        throw InputError(std::string("--") + option + ": bad value '" + text + "'");
    }
    return value;
}

uint32_t ram_size(const char* text) {
    std::string digits = text;
    uint32_t unit = 1;
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'M')) {
        unit = digits.back() == 'K' ? 1u << 10 : 1u << 20;
        digits.pop_back();
    }
    // Dividing the limit by the unit keeps the product within 32 bits: with M it is 4095, so 4095M
    // is accepted and 4096M refused. A bare M leaves no digits and is refused by number.
    return static_cast<uint32_t>(number("ram", digits.c_str(), 0xFFFFFFFFu / unit) * unit);
}

RamFill fill(const std::string& text) {
    RamFill f;
    if (text == "zero") return f;
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    // byte without a number falls through to the error below, while random without one keeps the
    // default seed of 1.
    if (kind == "byte" && !value.empty()) {
        f.kind = RamFill::byte;
        f.value = static_cast<uint8_t>(number("fill", value.c_str(), 0xFF));
    } else if (kind == "random") {
        f.kind = RamFill::random;
        if (!value.empty()) f.seed = number("fill", value.c_str(), UINT64_MAX);
    } else {
        throw InputError("--fill: expected zero, byte:N or random:SEED, not '" + text + "'");
    }
    return f;
}

// For a long option getopt_long leaves its value in optopt (0 when the name
// is unknown), which names it better than the argument as typed.
std::string option_error(int c, const option* options, const char* typed) {
    // The table's null entry ends the search. An unknown short option such as -x leaves its letter
    // in optopt, matches no entry and so is reported as unknown too.
    const option* known = options;
    while (known->name && known->val != optopt) ++known;
    if (optopt == 0 || !known->name) return std::string("unknown option ") + typed;
    return std::string("--") + known->name + (c == ':' ? " needs a value" : " takes no value");
}

int exit_code(const RunResult& result) {
    // After a handoff the loader's part is done: a kernel that halts or uses
    // up the budget (a real one never ends) is a successful boot.
    switch (result.end) {
    // End is a scoped enum, so the bare names returned here are those of Exit, not End's members
    // of the same name.
    case End::kernel_entered: return kernel_entered;
    // kernel is filled in only after a correct handoff, so in these cases it tells whether the
    // loader or the kernel was running at the end.
    case End::halted: return result.kernel ? kernel_entered : halted;
    case End::fault: return result.kernel ? kernel_fault : fault;
    case End::budget_exhausted: return result.kernel ? kernel_entered : budget_exhausted;
    case End::returned:
    case End::stopped: return fault;  // only routine calls and tests end so
    }
    return fault;
}

// As on a serial terminal, what was sent shows at once, an open line
// ("Decompressing kernel... ") too, while the decoding runs: stdout is
// flushed every few milliseconds, not at each byte, which would cost a
// write per byte when a kernel prints a lot.
RunResult run_with_console_shown(Board& board) {
    // Declared outside the block so that it outlives the flusher, which the block's end stops and
    // joins, also when run throws.
    RunResult result;
    {
        // stdio locks the stream during each call, so this thread can flush while the console sink
        // writes.
        std::jthread flusher([](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never_notified;
            std::unique_lock lock(mutex);
            while (!stop.stop_requested()) {
                // Nothing notifies this variable and the predicate stays false, so the wait ends
                // after 20 ms or at once on a stop request. Without the stop token, the end of a
                // run could wait out the rest of a period.
                never_notified.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
                std::fflush(stdout);
            }
        });
        result = board.run();
    }  // stops and joins the flusher
    // The flusher may see the stop without flushing again, so the last bytes are flushed here,
    // before the caller writes its messages to stderr.
    std::fflush(stdout);
    return result;
}

int run(int argc, char** argv) {
    // Starting at 256 keeps these values clear of the characters getopt_long can return, such as
    // 'h', ':' and '?'. The order must match the options table, and a0 to a3 must stay
    // consecutive, because both are used as indexes below.
    enum { map = 256, ram, fill_option, a0, a1, a2, a3, status, at_link, run_kernel, budget, busy_polls,
           no_cache, no_policy, stats, json, stable, raw, trace, help, version };
    static const option options[] = {
        {"map", required_argument, nullptr, map},          {"ram", required_argument, nullptr, ram},
        {"fill", required_argument, nullptr, fill_option}, {"a0", required_argument, nullptr, a0},
        {"a1", required_argument, nullptr, a1},            {"a2", required_argument, nullptr, a2},
        {"a3", required_argument, nullptr, a3},            {"status", required_argument, nullptr, status},
        {"at-link", no_argument, nullptr, at_link},        {"run-kernel", no_argument, nullptr, run_kernel},
        {"budget", required_argument, nullptr, budget},    {"busy-polls", required_argument, nullptr, busy_polls},
        {"no-cache-model", no_argument, nullptr, no_cache}, {"no-write-policy", no_argument, nullptr, no_policy},
        {"stats", no_argument, nullptr, stats},            {"json", no_argument, nullptr, json},
        {"stable", no_argument, nullptr, stable},          {"raw", no_argument, nullptr, raw},
        {"trace", required_argument, nullptr, trace},      {"help", no_argument, nullptr, help},
        {"version", no_argument, nullptr, version},
        {nullptr, 0, nullptr, 0}};

    Config config;
    std::string map_path, trace_path;
    bool show_stats = false, as_json = false, raw_console = false;
    ReportOptions report;
    // Silences getopt's own messages, so that option_error's line is the one shown.
    opterr = 0;
    int c;
    // The leading ':' tells a missing value (':') from an unknown option ('?').
    while ((c = getopt_long(argc, argv, ":h", options, nullptr)) != -1) {
        switch (c) {
        case map: map_path = optarg; break;
        case ram: config.ram_size = ram_size(optarg); break;
        case fill_option: config.fill = fill(optarg); break;
        case a0: case a1: case a2: case a3:
            // For --a2, c is 261: c - a0 = 2 picks the entry word and c - map = 5 the table row
            // that names the option in an error.
            config.entry_words[c - a0] = static_cast<uint32_t>(number(options[c - map].name, optarg, 0xFFFFFFFF));
            break;
        case status: config.status = static_cast<uint32_t>(number("status", optarg, 0xFFFFFFFF)); break;
        case at_link: config.enter_at_link = true; break;
        case run_kernel: config.run_kernel = true; break;
        case budget: config.budget = number("budget", optarg, UINT64_MAX); break;
        case busy_polls: config.busy_polls = static_cast<uint32_t>(number("busy-polls", optarg, 1000000)); break;
        case no_cache: config.cache_model = false; break;
        case no_policy: config.write_policy = false; break;
        case stats: show_stats = true; break;
        case json: as_json = true; break;
        case stable: report.with_timing = false; break;
        case raw: raw_console = true; break;
        case trace: trace_path = optarg; break;
        case 'h':
        // Help and version return before the image argument is checked, so they work without one.
        case help: std::fputs(usage, stdout); return 0;
        case version: std::puts("boardsim " BOARDSIM_VERSION); return 0;
        default: throw InputError(option_error(c, options, argv[optind - 1]));
        }
    }
    // getopt_long moves plain arguments behind the options, so the image may stand anywhere, and
    // exactly one word may be left.
    if (optind != argc - 1) throw InputError(optind >= argc ? "no image given (see --help)" : "more than one image given");
    const std::string image = argv[optind];
    // Done after the loop because the default depends on the image name, which is not known until
    // all options are read.
    if (map_path.empty()) map_path = default_map_path(image).string();

    Board board(config);
    board.load_boot_image(image, map_path);
    TerminalFilter terminal;
    std::string shown;
    // With --json no sink is set, so stdout carries the report alone.
    if (!as_json) {
        // The sink refers to terminal and shown, so both must stay alive throughout the run.
        board.on_console_byte([&](uint8_t byte) {
            // The buffer is reused for each byte; without clearing it, earlier output would be
            // written again.
            shown.clear();
            if (raw_console) {
                shown.push_back(static_cast<char>(byte));
            } else {
                terminal.feed(byte, shown);
            }
            std::fwrite(shown.data(), 1, shown.size(), stdout);
        });
    }
    // Opened first, so that a bad path does not wait for the run.
    std::ofstream trace_file;
    if (!trace_path.empty()) {
        trace_file.open(trace_path);
        if (!trace_file) throw InputError("--trace: cannot write " + trace_path);
    }
    const RunResult result = run_with_console_shown(board);
    // Written from the log once the run has returned, so a run that ends in a fault result gets
    // its trace as well.
    if (trace_file.is_open()) write_trace(trace_file, board.events());
    if (as_json) {
        std::fputs(json_report(board, result, report).c_str(), stdout);
    } else {
        // Messages and figures go to stderr, which leaves stdout to the console bytes so that they
        // can be redirected or compared.
        std::fprintf(stderr, "boardsim: %s\n", describe_end(result, config).c_str());
        // The call returns a new vector; the const reference keeps it alive to the end of the if,
        // and the size test guards odd[0].
        if (const auto& odd = board.unexpected_cache_ops(); !odd.empty()) {
            std::fprintf(stderr,
                         "boardsim: %zu cache operations other than Hit_Writeback_Inv_D (0x15) and Hit_Invalidate_I "
                         "(0x10) on cached RAM, first op 0x%02x at %s by %s\n",
                         odd.size(), odd[0].op, hex(odd[0].address).c_str(), hex(odd[0].pc).c_str());
        }
        if (show_stats) std::fputs(stats_text(board, result, report).c_str(), stderr);
    }
    return exit_code(result);
}

}  // namespace

// Whatever is thrown becomes one line on stderr and status 4, including exceptions other than
// InputError, such as a failed allocation. Guest faults do not come this way: they arrive as a
// RunResult and go through exit_code.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return bad_input;
    }
}
