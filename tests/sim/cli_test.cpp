// The boardsim command: exit codes per end, console as a terminal shows it,
// JSON figures, and a one-line error for each kind of bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

const std::string fixtures = FIXTURE_DIR;

// CTest runs each case in its own process, in parallel: one file name each.
std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "_" + name);
}

struct Output {
    int status;
    std::string out, err;
};

Output boardsim(const std::string& args) {
    const auto err_path = temp_file("boardsim.err");
    const std::string command = std::string(BOARDSIM) + " " + args + " 2>" + err_path.string();
    Output o;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) o.out.append(chunk.data(), n);
    o.status = WEXITSTATUS(pclose(pipe));
    std::ifstream err(err_path);
    o.err.assign(std::istreambuf_iterator<char>(err), {});
    return o;
}

std::string hex_of(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string copy_with(const std::string& name, std::size_t offset, char byte) {
    const auto path = temp_file(name);
    std::filesystem::copy_file(fixtures + "/boot_ok.elf", path, std::filesystem::copy_options::overwrite_existing);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
    return path.string();
}

TEST(Cli, ExitCodeTellsHowTheRunEnded) {
    const std::string ends = fixtures + "/ends.elf --at-link ";
    const struct {
        std::string args;
        int status;
        const char* said;
    } cases[] = {
        {fixtures + "/boot_ok.elf", 0, "kernel entered at 0x80001000"},
        {fixtures + "/boot_ok.elf --run-kernel", 0, "then the kernel halted at 0x80001000"},
        {fixtures + "/boot_kernel_counts.elf --run-kernel --budget 100000", 0,
         "then the kernel ran to the end of the budget of 100,000 instructions"},
        {fixtures + "/boot_kernel_faults.elf --run-kernel", 5, "then the kernel faulted after a correct handoff"},
        {fixtures + "/boot_kernel_unmaintained.elf --run-kernel", 2, "then a fault in the kernel after an incorrect handoff"},
        {ends + "--a0 0", 1, "halted at"},
        {ends + "--a0 4", 2, "fault: execution outside"},
        {ends + "--a0 2 --budget 1000", 3, "budget of 1,000 instructions exhausted"},
    };
    for (const auto& c : cases) {
        const Output o = boardsim(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    }
}

// The open line comes first, then the loop runs for about a second before the
// line ends: a console that waited for the line end would send both at once.
TEST(Cli, AnOpenLineShowsWhileTheBootRuns) {
    const std::string command = std::string(BOARDSIM) + " " + fixtures + "/open_line.elf --at-link --a0 40000000 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    const std::string open_line = "Decompressing kernel... ";
    std::string shown;
    std::array<char, 256> chunk;
    ssize_t n;
    while (shown.size() < open_line.size() && (n = read(fileno(pipe), chunk.data(), chunk.size())) > 0) {
        shown.append(chunk.data(), n);
    }
    EXPECT_EQ(shown, open_line);
    while ((n = read(fileno(pipe), chunk.data(), chunk.size())) > 0) shown.append(chunk.data(), n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 1);
    EXPECT_EQ(shown, open_line + "done!\n");
}

TEST(Cli, ConsoleAsATerminalShowsItOrRaw) {
    EXPECT_EQ(boardsim(fixtures + "/boot_ok.elf").out, "ok\n");
    EXPECT_EQ(boardsim(fixtures + "/boot_ok.elf --raw").out, "ok\n\r");
}

TEST(Cli, JsonHoldsTheEndAndTheFigures) {
    const Output o = boardsim(fixtures + "/boot_ok.elf --json --a1 0xCAFE");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["end"], "kernel entered");
    EXPECT_EQ(j["kernel"]["a"][1], 0xCAFE);
    EXPECT_EQ(j["kernel"]["coherent"], true);
    EXPECT_EQ(j["kernel"]["handoff_correct"], true);
    EXPECT_EQ(j["uart"]["console"], "ok\n");
    EXPECT_EQ(j["sync"], 1);
    uint64_t sum = 0;
    for (const auto& [phase, count] : j["instructions"]["phases"].items()) sum += count.get<uint64_t>();
    EXPECT_EQ(j["instructions"]["total"], sum);
    EXPECT_EQ(j["cache_ops"]["writeback_invalidate_d"], j["cache_ops"]["invalidate_i"]);
    EXPECT_EQ(j["pc_hex"], "0x80001000");
    EXPECT_EQ(j["kernel"]["a_hex"][1], "0x0000cafe");
    EXPECT_EQ(j["kernel"]["sp_hex"], hex_of(j["kernel"]["sp"].get<uint32_t>()));
    EXPECT_GT(j["timing"]["seconds"], 0.0);
}

// Wall time is the only figure that differs between runs, and --stable drops it.
TEST(Cli, StableJsonIsTheSameForTwoRuns) {
    const std::string args = fixtures + "/boot_ok.elf --json --stable";
    const Output first = boardsim(args), second = boardsim(args);
    EXPECT_EQ(first.out, second.out);
    EXPECT_FALSE(nlohmann::json::parse(first.out).contains("timing"));
    EXPECT_EQ(boardsim(fixtures + "/boot_ok.elf --stats --stable").err.find("wall time"), std::string::npos);
}

TEST(Cli, HelpAndVersion) {
    const Output help = boardsim("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("5  kernel fault after a correct handoff"), std::string::npos) << help.out;
    EXPECT_EQ(boardsim("-h").out, help.out);
    const Output version = boardsim("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("boardsim ") + BOARDSIM_VERSION + "\n");
}

TEST(Cli, StatsPrintThePhasesAndTheTime) {
    const Output o = boardsim(fixtures + "/boot_ok.elf --stats");
    for (const char* line : {"instructions", "  start-up (entry, relocation)", "  kernel cache maintenance",
                             "UART bytes                      4", "  Hit_Writeback_Inv_D (0x15)    23",
                             "  Hit_Invalidate_I (0x10)       23", "1 sync, 2 ehb", "wall time"}) {
        EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
    }
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Cli, TraceWritesOneEventALineAlsoWhenTheRunFaults) {
    const auto trace = temp_file("boardsim.trace");
    Output o = boardsim(fixtures + "/boot_ok.elf --trace " + trace.string());
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> lines = lines_of(trace);
    ASSERT_GT(lines.size(), 9u);
    EXPECT_EQ(lines[0], "0x80001000 #0 phase startup");
    EXPECT_EQ(lines[4], "0x80001020 #8 mtc0 Status(12,0) 0x10400000");
    EXPECT_EQ(lines[5], "0x80001024 #9 ehb");
    EXPECT_EQ(lines[9], "0x8000108c #1085 cache 0x15 Hit_Writeback_Inv_D 0x82000000");
    EXPECT_EQ(lines.back().substr(lines.back().find(" jump")), " jump into kernel 0x80001000 by 0x03200008 jr $t9");

    // A one-byte store to the UART: the trace ends with it, the fault's cause.
    o = boardsim(fixtures + "/ends.elf --at-link --a0 5 --trace " + trace.string());
    ASSERT_EQ(o.status, 2) << o.err;
    lines = lines_of(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" uart thr 1-byte store 0x"), std::string::npos) << lines.back();
}

TEST(Cli, BadInputGivesOneLineAndExitCodeFour) {
    const std::string map = " --map " + fixtures + "/boot_ok.map";
    const auto partial_map = temp_file("boardsim_partial.map");
    std::ofstream(partial_map) << "__image_start 0x82000000\n";
    const struct {
        std::string args;
        const char* said;
    } cases[] = {
        {"/nonexistent/loader.elf", "cannot open"},
        {fixtures + "/boot_ok.map" + map, "not an ELF file"},
        {std::string(BOARDSIM) + map, "not a 32-bit ELF file"},
        {copy_with("boardsim_be.elf", 5, 2) + map, "not a little-endian ELF file"},
        {copy_with("boardsim_x86.elf", 18, 3) + map, "not a MIPS ELF file"},
        {copy_with("boardsim_rel.elf", 16, 1) + map, "not an executable ELF file"},
        {fixtures + "/boot_ok.elf --ram 4K", "lies outside the board's"},
        {fixtures + "/boot_ok.elf --ram 3000", "multiple of 4 KiB"},
        {fixtures + "/boot_ok.elf --map " + partial_map.string(), "link map: no symbol"},
        {fixtures + "/boot_ok.elf --map /nonexistent.map", "cannot open link map"},
        {fixtures + "/boot_ok.elf --frobnicate", "unknown option"},
        {fixtures + "/boot_ok.elf --fill sometimes", "--fill"},
        {fixtures + "/boot_ok.elf --a0 0x100000000", "--a0: bad value"},
        {fixtures + "/boot_ok.elf --trace /nonexistent/boot.trace", "--trace: cannot write"},
        {"", "no image given"},
    };
    for (const auto& c : cases) {
        const Output o = boardsim(c.args);
        EXPECT_EQ(o.status, 4) << c.args;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.args << "\n" << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
}

}  // namespace
