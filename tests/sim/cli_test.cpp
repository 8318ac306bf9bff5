// The boardsim command: exit codes per end, console as a terminal shows it,
// JSON figures, and a one-line error for each kind of bad input.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_fault_cases.h"
#include "fixture_files.h"
#include "image.h"

namespace {

using boardsim::fixtures;
using boardsim::temp_file;

struct Output {
    int status;
    std::string out, err;
};

// Runs the command through the shell with args pasted in unquoted, so a path that holds a space
// would split in two. popen carries stdout alone; stderr goes to a scratch file, which keeps the
// streams apart, so a test can tell in which of them a text appeared.
Output boardsim(const std::string& args) {
    const auto err_path = temp_file("boardsim.err");
    const std::string command = std::string(BOARDSIM) + " " + args + " 2>" + err_path.string();
    Output o;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) o.out.append(chunk.data(), n);
    // pclose waits for the command to end, so the error file is complete from here on; reading it
    // earlier could miss the last message.
    o.status = WEXITSTATUS(pclose(pipe));
    std::ifstream err(err_path);
    o.err.assign(std::istreambuf_iterator<char>(err), {});
    return o;
}

// Patches one byte of the good boot image, so that a single header check fails. In the ELF header,
// offset 5 set to 2 marks big-endian data, offset 18 set to 3 makes the machine an x86, and offset
// 16 set to 1 makes the type relocatable.
std::string copy_with(const std::string& name, std::size_t offset, char byte) {
    const auto path = temp_file(name);
    std::filesystem::copy_file(fixtures + "/boot_ok.elf", path, std::filesystem::copy_options::overwrite_existing);
    // Opening for reading as well as writing keeps the copied bytes; with ios::out alone the file
    // would be truncated before the put.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
    return path.string();
}

// The fixture's link map with one symbol set to a value, or left out.
std::string map_with(const std::string& symbol, const std::string& value) {
    std::ifstream in(fixtures + "/boot_ok.map");
    // The name depends on the symbol alone, so a second case for the same symbol overwrites the
    // first one's map. The command has to run before the next map is made.
    const auto path = temp_file("boardsim_" + symbol + ".map");
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);) {
        // The whole text before the first space is compared, so a longer name with the same
        // beginning does not match. With an empty value neither branch writes, which drops the
        // symbol.
        if (line.substr(0, line.find(' ')) != symbol) {
            out << line << "\n";
        } else if (!value.empty()) {
            out << symbol << " " << value << "\n";
        }
    }
    return path.string();
}

// A boot image of one program header, whose segment claims memsz bytes.
std::string elf_with_memsz(uint32_t memsz) {
    // Both structures start as zeros, so p_offset and p_filesz stay 0: the segment takes no bytes
    // from the file, and memsz is all it claims. The identity fields below are filled in so that
    // the size is what gets refused, not the format.
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_MIPS;
    header.e_version = EV_CURRENT;
    header.e_entry = 0x80001000;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = 1;
    Elf32_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_vaddr = segment.p_paddr = 0x80001000;
    segment.p_memsz = memsz;
    segment.p_flags = PF_R | PF_X;
    const auto path = temp_file("boardsim_memsz.elf");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(&segment), sizeof segment);
    return path.string();
}

// The rows cover exit codes 0 to 3 and 5; code 4, bad input, has its own test below. The image
// that leaves one kernel-area line unmaintained ends with 2 with or without --run-kernel, because
// the fault comes at the handoff, and with 0 once --no-cache-model takes that check away.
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
        {fixtures + "/boot_kernel_unmaintained.elf", 2, "fault: kernel entered with 1 kernel-area line"},
        {fixtures + "/boot_kernel_unmaintained.elf --run-kernel", 2, "fault: kernel entered with 1 kernel-area line"},
        {fixtures + "/boot_kernel_unmaintained.elf --no-cache-model", 0, "kernel area coherence not modelled"},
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
    // The command is started here and not through boardsim(), which returns after the end and so
    // could not tell when the text arrived.
    const std::string command = std::string(BOARDSIM) + " " + fixtures + "/open_line.elf --at-link --a0 40000000 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    const std::string open_line = "Decompressing kernel... ";
    std::string shown;
    std::array<char, 256> chunk;
    ssize_t n;
    // read returns as soon as some bytes are there, while fread would block for a full buffer or
    // the end. It may also return only part of the text, hence the loop until 24 characters have
    // come.
    while (shown.size() < open_line.size() && (n = read(fileno(pipe), chunk.data(), chunk.size())) > 0) {
        shown.append(chunk.data(), n);
    }
    // Output that was held back would bring done! along in the same read and fail here. The check
    // is not fatal, so the pipe is still drained and closed.
    EXPECT_EQ(shown, open_line);
    while ((n = read(fileno(pipe), chunk.data(), chunk.size())) > 0) shown.append(chunk.data(), n);
    // The pipe was drained to its end first, so the command could not run into a closed pipe; exit
    // code 1 is the halt.
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 1);
    EXPECT_EQ(shown, open_line + "done!\n");
}

// The scenario goes in as a0, and --busy-polls sets how long the transmitter shows busy. Scenario
// 3 runs with 0 and with 3 busy polls and must give the same missing-wait message both times.
TEST(Cli, EachConsoleProtocolFaultExitsTwo) {
    for (const boardsim::ConsoleFault& c : boardsim::console_faults) {
        const Output o = boardsim(fixtures + "/console_faults.elf --at-link --a0 " + std::to_string(c.scenario) +
                                  " --busy-polls " + std::to_string(c.busy_polls));
        EXPECT_EQ(o.status, 2) << c.name << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << "\n" << o.err;
    }
    // Scenario 0 is the counterpart that keeps the protocol: even with 3 busy polls it reaches its
    // halt, so a model that refused each store could not pass.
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
    // The whole of stdout must parse, so the console's text may not be printed there as well; it
    // is found under uart instead. The fatal status check comes first because parse throws on
    // anything that is not JSON.
    const auto j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["end"], "kernel entered");
    EXPECT_EQ(j["kernel"]["a"][1], 0xCAFE);
    EXPECT_EQ(j["uart"]["console"], "ok\n");
    EXPECT_EQ(j["sync"], 1);
    // The phases must divide the run without gap or overlap: an instruction counted twice, or in
    // no phase, would make the sum differ from the total.
    uint64_t sum = 0;
    for (const auto& [phase, count] : j["instructions"]["phases"].items()) sum += count.get<uint64_t>();
    EXPECT_EQ(j["instructions"]["total"], sum);
    EXPECT_EQ(j["cache_ops"]["writeback_invalidate_d"], j["cache_ops"]["invalidate_i"]);
    EXPECT_EQ(j["pc_hex"], "0x80001000");
    EXPECT_EQ(j["kernel"]["a_hex"][1], "0x0000cafe");
    EXPECT_EQ(j["kernel"]["sp_hex"], boardsim::hex(j["kernel"]["sp"].get<uint32_t>()));
    EXPECT_GT(j["timing"]["seconds"], 0.0);
    EXPECT_FALSE(j.contains("halt"));

    const Output halted = boardsim(fixtures + "/console_faults.elf --at-link --a0 0 --json --status 0x1000ff00");
    ASSERT_EQ(halted.status, 1) << halted.err;
    const auto h = nlohmann::json::parse(halted.out);
    EXPECT_EQ(h["halt"]["status"], 0x1000FF00);
    EXPECT_EQ(h["halt"]["console_idle"], true);
    EXPECT_FALSE(h.contains("kernel"));
}

// Wall time is the only figure that differs between runs, and --stable drops it.
TEST(Cli, StableJsonIsTheSameForTwoRuns) {
    const std::string args = fixtures + "/boot_ok.elf --json --stable";
    // Two separate processes are compared byte for byte, so a key order or number format that
    // changed between runs would fail too.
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
    // Each line of the relocated image up to the state words, and the kernel's one line.
    const boardsim::Symbols map = boardsim::read_map(fixtures + "/boot_ok.map");
    // The count is one operation per 32-byte cache line: an image of 0x1000 bytes would give 128,
    // and the kernel's line makes 129. Taken from the map, it follows the fixture when its size
    // changes.
    const std::string lines = std::to_string((map.at("__state_words_start") - map.at("__image_start")) / 32 + 1);
    // The runs of spaces belong to the texts, so the columns are checked too. The 4 UART bytes
    // include the carriage return that the terminal view hides.
    for (const std::string& line : {std::string("instructions"), std::string("  start-up (entry, relocation)"),
                                    std::string("  kernel cache maintenance"), std::string("UART bytes                      4"),
                                    "  Hit_Writeback_Inv_D (0x15)    " + lines, "  Hit_Invalidate_I (0x10)       " + lines,
                                    std::string("1 sync, 2 ehb"), std::string("wall time")}) {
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
    // A line holds the PC, the number of instructions run before it and the event. In straight
    // code the first two agree: 0x80001020 is 0x20 bytes past the entry, and 0x20 / 4 = 8.
    EXPECT_EQ(lines[0], "0x80001000 #0 phase startup");
    EXPECT_EQ(lines[4], "0x80001020 #8 mtc0 Status(12,0) 0x10400000");
    EXPECT_EQ(lines[5], "0x80001024 #9 ehb");
    // Counted by address this would be instruction 0x8c / 4 = 35; the index of 1133 shows that
    // loops ran before it.
    EXPECT_EQ(lines[9], "0x8000108c #1133 cache 0x15 Hit_Writeback_Inv_D 0x82000000");
    // The PC and index are cut off, so only the event is compared. With no jump in the last line,
    // find gives npos and substr throws, which fails the test as well.
    EXPECT_EQ(lines.back().substr(lines.back().find(" jump")), " jump into kernel 0x80001000 by 0x03200008 jr $t9");

    // A one-byte store to the UART: the trace ends with it, the fault's cause.
    o = boardsim(fixtures + "/ends.elf --at-link --a0 5 --trace " + trace.string());
    ASSERT_EQ(o.status, 2) << o.err;
    lines = lines_of(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" uart thr 1-byte store 0x"), std::string::npos) << lines.back();
}

TEST(Cli, BadInputGivesOneLineAndExitCodeFour) {
    // By default the map is looked for beside the image, and the scratch copies have none there.
    // Naming a good one leaves the image as the only bad input.
    const std::string map = " --map " + fixtures + "/boot_ok.map";
    const auto partial_map = temp_file("boardsim_partial.map");
    std::ofstream(partial_map) << "__image_start 0x82000000\n";
    // The command's own file serves as an image too: on a 64-bit host it is an ELF file of the
    // wrong class. The value 0x100000000 is the first that 32 bits cannot hold.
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
        {fixtures + "/boot_ok.elf --ram", "--ram needs a value"},
        {fixtures + "/boot_ok.elf --map", "--map needs a value"},
        {fixtures + "/boot_ok.elf --a3", "--a3 needs a value"},
        {fixtures + "/boot_ok.elf --stats=yes", "--stats takes no value"},
        {fixtures + "/boot_ok.elf -q", "unknown option -q"},
        // 4 GiB of memory claimed by a file of 84 bytes: refused before anything is allocated.
        {elf_with_memsz(0xFFFFFFFF) + map, "segments of 4294967295 bytes do not fit in the board's"},
        {fixtures + "/boot_ok.elf --fill sometimes", "--fill"},
        {fixtures + "/boot_ok.elf --a0 0x100000000", "--a0: bad value"},
        {fixtures + "/boot_ok.elf --trace /nonexistent/boot.trace", "--trace: cannot write"},
        {"", "no image given"},
    };
    for (const auto& c : cases) {
        const Output o = boardsim(c.args);
        EXPECT_EQ(o.status, 4) << c.args;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.args << "\n" << o.err;
        // Exactly one newline means that no usage text or second message follows the error.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
}

TEST(Cli, MalformedLinkMapNamesTheSymbolInOneLine) {
    // Each case moves one symbol of the fixture's own map (64 MiB of RAM, to 0x84000000).
    const boardsim::Symbols map = boardsim::read_map(fixtures + "/boot_ok.map");
    // Gives the address of a symbol, moved by delta, as hex text. A negative delta wraps in
    // unsigned arithmetic and so comes out lower, as meant; map.at throws if the fixture's map
    // lacks the name.
    const auto at = [&](const char* name, int32_t delta = 0) { return boardsim::hex(map.at(name) + delta); };
    const std::string stack_top = at("__loader_stack_top");
    // Some values sit right at a limit: a payload end 12 bytes after the start is the largest that
    // still leaves no room for the 13-byte header.
    const struct {
        const char* symbol;
        std::string value;  // empty: left out
        std::string said;
        const char* options;
    } cases[] = {
        {"__state_words_end", "", "no symbol __state_words_end", ""},
        {"__image_start", "0xc2000000", "__image_start 0xc2000000 lies outside RAM", ""},
        {"__code_end", at("__image_start", -4), "__code_end " + at("__image_start", -4) + " lies below __image_start " + at("__image_start"), ""},
        {"__code_end", at("__payload_start", 8), "__payload_start " + at("__payload_start") + " lies below __code_end " + at("__payload_start", 8), ""},
        {"__phase_startup_start", at("__image_start", -16), "__phase_startup_start " + at("__image_start", -16) + " lies outside the code", ""},
        {"__phase_main_end", "0x83000000", "__phase_main_end 0x83000000 lies outside the code", ""},
        {"__phase_console_end", at("__phase_console_start", -8), "__phase_console_end " + at("__phase_console_start", -8) + " lies below __phase_console_start", ""},
        {"__payload_end", at("__payload_start", 12), "__payload_end " + at("__payload_start", 12) + " leaves no room for the 13-byte LZMA header", ""},
        {"__payload_end", at("__payload_end", 11), "__payload_end " + at("__payload_end", 11) + " lies past the end of the segment", ""},
        {"__state_words_start", "0x84000100", "__state_words_start 0x84000100 lies past the end of RAM", ""},
        {"__loader_stack_top", "0x84001000", "__loader_stack_top 0x84001000 lies past the end of RAM", ""},
        {"__loader_stack_top", at("__state_words_end", -0x100), "__loader_stack_top " + at("__state_words_end", -0x100) + " lies below __state_words_end", ""},
        // 32 MiB and 4 KiB of RAM hold the stack but not the workspace of 31960 bytes.
        {"__workspace_start", stack_top, "__workspace_start " + stack_top + " with a workspace of 31960 bytes", " --ram 32772K"},
        {"__load_address", "0x80100000", "__load_address 0x80100000 lies in no segment", ""},
        {"__kernel_area", "0x83000000", "__kernel_area 0x83000000 must lie in RAM below __image_start", ""},
        {"__kernel_area", "0x00001000", "__kernel_area 0x00001000 must lie in RAM below __image_start", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        const Output o = boardsim(fixtures + "/boot_ok.elf --map " + map_with(c.symbol, c.value) + c.options);
        EXPECT_EQ(o.status, 4);
        // The message has to open stderr, not merely occur in it. The other symbols keep their
        // good values, so the conflict reported must be the one that the changed symbol causes.
        EXPECT_EQ(o.err.find(std::string("boardsim: link map: ") + c.said), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

}  // namespace
