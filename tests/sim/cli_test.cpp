// The boardsim command: exit codes per end, console as a terminal shows it,
// JSON figures, and a one-line error for each kind of bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "console_fault_cases.h"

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

TEST(Cli, EachConsoleProtocolFaultExitsTwo) {
    for (const boardsim::ConsoleFault& c : boardsim::console_faults) {
        const Output o = boardsim(fixtures + "/console_faults.elf --at-link --a0 " + std::to_string(c.scenario) +
                                  " --busy-polls " + std::to_string(c.busy_polls));
        EXPECT_EQ(o.status, 2) << c.name << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << "\n" << o.err;
    }
    const Output kept = boardsim(fixtures + "/console_faults.elf --at-link --a0 0 --busy-polls 3");
    EXPECT_EQ(kept.status, 1) << kept.err;
    EXPECT_NE(kept.err.find("Status 0x00400004; console idle"), std::string::npos) << kept.err;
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
    EXPECT_EQ(j["uart"]["console"], "ok\n");
    EXPECT_EQ(j["sync"], 1);
    uint64_t sum = 0;
    for (const auto& [phase, count] : j["instructions"]["phases"].items()) sum += count.get<uint64_t>();
    EXPECT_EQ(j["instructions"]["total"], sum);
    EXPECT_EQ(j["cache_ops"]["writeback_invalidate_d"], j["cache_ops"]["invalidate_i"]);
    EXPECT_FALSE(j.contains("halt"));

    const Output halted = boardsim(fixtures + "/console_faults.elf --at-link --a0 0 --json --status 0x1000ff00");
    ASSERT_EQ(halted.status, 1) << halted.err;
    const auto h = nlohmann::json::parse(halted.out);
    EXPECT_EQ(h["halt"]["status"], 0x1000FF00);
    EXPECT_EQ(h["halt"]["console_idle"], true);
    EXPECT_FALSE(h.contains("kernel"));
}

TEST(Cli, StatsPrintThePhasesAndTheTime) {
    const Output o = boardsim(fixtures + "/boot_ok.elf --stats");
    for (const char* line : {"instructions", "  startup", "  kernel_caches", "uart bytes        4", "cache ops",
                             "1 sync, 2 ehb", "wall time"}) {
        EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
    }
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
