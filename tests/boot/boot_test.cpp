// The real boot image, booted in the board simulator: console transcripts,
// start-up on both paths, the handoff and the kernel cache maintenance.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "board.h"
#include "mips.h"
#include "test_text.h"

namespace fs = std::filesystem;
using namespace boardsim;

namespace {

const fs::path build_dir = QUARNEL_BUILD_DIR;
const fs::path images_dir = TEST_IMAGES_DIR;

struct Image {
    fs::path elf;
    fs::path map;
};

Image default_image() { return {build_dir / "loader.elf", build_dir / "loader.map"}; }
Image test_image(const char* name) {
    return {images_dir / name / "loader.elf", images_dir / name / "loader.map"};
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error, so a wrong path shows up
    // later as a failed comparison.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes as sent, CRs included. Expected texts are written with plain line feeds and go through
// with_carriage_returns before they are compared.
std::string console(const Board& board) {
    return {board.uart_bytes().begin(), board.uart_bytes().end()};
}

const std::string second_banner_line = "MT7621 boot image: LZMA kernel, decoded to its load address";
const std::string banner =
    "\n\nQuarnel kernel loader for MIPS based SoC\n" + second_banner_line + "\n";
// Expected wire lengths are written as n plus a constant, so they stay right when the wording of
// this line changes.
const size_t n = second_banner_line.size();
// Everything a successful boot sends.
const std::string booted = banner + "Decompressing kernel... done!\nStarting kernel at 80001000...\n\n";

// Boots an image as the boot firmware would.
RunResult boot(Board& board, const Image& image = default_image()) {
    board.load_boot_image(image.elf, image.map);
    return board.run();
}

// A copy of an image with some payload bytes replaced, at the payload's place
// in the file (the segment starts at file offset 0x1000).
Image patched(const Image& original, uint32_t payload_offset, std::vector<uint8_t> bytes) {
    const Symbols symbols = read_map(original.map);
    std::vector<uint8_t> file = read_file(original.elf);
    // Distance of the payload from the start of the image, plus the segment's place in the file. A
    // payload 0x3000 bytes into the image, patched at offset 5, is changed at file offset 0x4005.
    const uint32_t at = symbols.at("__payload_start") - symbols.at("__image_start") + 0x1000 +
                        payload_offset;
    // Overwrites in place and never lengthens the file, so the bytes must end within it.
    std::copy(bytes.begin(), bytes.end(), file.begin() + at);
    // The counter separates copies made by one process, and the process id those of test processes
    // that run side by side in the same temporary directory.
    static int copies = 0;
    const fs::path copy = fs::path(testing::TempDir()) /
                          ("patched-" + std::to_string(getpid()) + "-" +
                           std::to_string(copies++) + ".elf");
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    // Replacing bytes moves no symbol, so the original map still describes the copy.
    return {copy, original.map};
}

std::vector<uint8_t> little_endian(uint32_t value) {
    // Lowest byte first, the order of the size field in an LZMA header: 4096 becomes 00 10 00 00.
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The stated size of an image's payload, from its header.
uint32_t stated_size(const Image& image) {
    // This board never runs; loading the image is enough to have its header parsed.
    Board board;
    board.load_boot_image(image.elf, image.map);
    return static_cast<uint32_t>(board.layout().header.stated_size);
}

// In an LZMA header the size follows one properties byte and four bytes of dictionary size, hence
// offset 5. The field is eight bytes long, and the upper four stay as built.
Image with_stated_size(const Image& image, uint32_t size) { return patched(image, 5, little_endian(size)); }

const AddressRange& phase(const Board& board, Phase p) {
    return board.layout().phases[static_cast<int>(p)];
}

// Whether pc lies in the code of one phase, at its link address or in the loaded copy.
bool runs_in(const Board& board, Phase p, uint32_t pc) {
    const AddressRange range = phase(board, p);
    // Start-up may run from the loaded copy, while phase ranges are link addresses; taking this
    // offset from a pc in the copy gives its link address. The arithmetic is unsigned and wraps,
    // so it also works when the load address is the lower of the two.
    const uint32_t load_offset = board.layout().load_address - board.layout().image_start;
    return range.contains(pc) || range.contains(pc - load_offset);
}

// The cache operations issued by code of one phase, at whatever address it ran.
std::vector<Logged<CacheOperation>> cache_ops_of(const Board& board, Phase p) {
    // Kept in log order, which expect_line_pairs relies on.
    std::vector<Logged<CacheOperation>> ops;
    for (const auto& op : board.events().of<CacheOperation>())
        if (runs_in(board, p, op.pc)) ops.push_back(op);
    return ops;
}

// How long the UART stays busy after each store: always ready, and two
// lengths of waiting, so that every poll loop also runs more than once.
const uint32_t busy_poll_counts[] = {0, 2, 7};

Config busy_for(uint32_t polls) {
    Config config;
    config.busy_polls = polls;
    return config;
}

// Positions in the log of the events that match, in order.
template <class Matches>
std::vector<size_t> positions(const EventLog& log, Matches matches) {
    // These are indices into the log, so comparing two of them tells which event came first.
    std::vector<size_t> found;
    for (size_t i = 0; i < log.size(); ++i)
        if (matches(log[i])) found.push_back(i);
    return found;
}

// The one jump into the main routine, or into the kernel.
template <class Into>
Logged<Into> the_jump(const Board& board) {
    const std::vector<Logged<Into>> jumps = board.events().of<Into>();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one. With no jump in the log the caller gets an empty record, and the test has already been
    // marked as failed.
    EXPECT_EQ(jumps.size(), 1u);
    return jumps.empty() ? Logged<Into>{} : jumps[0];
}

// Hit_Writeback_Inv_D then Hit_Invalidate_I on every line from first to last.
void expect_line_pairs(const std::vector<Logged<CacheOperation>>& ops, uint32_t first, uint32_t last) {
    // Both ends are line addresses and both are included: 0x80001000 to 0x80001020 makes two lines
    // and four operations.
    const uint64_t lines = (uint64_t(last) - first) / 32 + 1;
    // Also guards the indexing below. A failed ASSERT leaves this helper, not the test that called
    // it.
    ASSERT_EQ(ops.size(), 2 * lines);
    for (uint64_t i = 0; i < lines; ++i) {
        const uint32_t line = first + uint32_t(i * 32);
        // The order within a pair matters: data has to reach memory before the instruction cache
        // drops its line, or a fetch in between could bring the old bytes back.
        ASSERT_EQ(ops[2 * i].op, 0x15) << std::hex << line;
        ASSERT_EQ(ops[2 * i].address, line);
        ASSERT_EQ(ops[2 * i + 1].op, 0x10) << std::hex << line;
        ASSERT_EQ(ops[2 * i + 1].address, line);
    }
}

}  // namespace

TEST(BootTranscript, SuccessfulBootSendsEveryLineAndEntersTheKernel) {
    for (const uint32_t polls : busy_poll_counts) {
        SCOPED_TRACE(testing::Message() << "UART busy for " << polls << " polls");
        Board board(busy_for(polls));
        const RunResult result = boot(board);
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        EXPECT_EQ(console(board), with_carriage_returns(booted));
        // Besides the n characters of the second banner line, the text has 40 + 29 + 30 = 99
        // visible characters and 7 line feeds, and each line feed brings a CR: 99 + 7 + 7 = 113.
        EXPECT_EQ(board.uart_bytes().size(), n + 113);
        ASSERT_TRUE(result.kernel);
        EXPECT_EQ(result.kernel->pc, 0x80001000u);
        EXPECT_TRUE(board.unexpected_cache_ops().empty());
    }
}

// A UART that stays busy shows every status bit but transmitter-empty: a
// loader that polled another bit, or skipped a wait, would be caught here.
TEST(BootTranscript, BusyUartDelaysEveryByteAndChangesNothingElse) {
    Board reference;
    const RunResult reference_result = boot(reference);
    ASSERT_EQ(reference_result.end, End::kernel_entered) << reference_result.message;
    for (const uint32_t busy_polls : {1u, 5u}) {
        Config config;
        config.busy_polls = busy_polls;
        Board board(config);
        const RunResult result = boot(board);
        ASSERT_EQ(result.end, End::kernel_entered) << busy_polls << ": " << result.message;
        EXPECT_EQ(console(board), with_carriage_returns(booted));
        // Proof that the busy time was really waited out: each extra poll costs instructions in
        // the console phase.
        EXPECT_GT(board.phase_instructions()[static_cast<int>(Phase::console)],
                  reference.phase_instructions()[static_cast<int>(Phase::console)]);
        // The waits belong to the console path alone: every other phase runs as before.
        for (int p = 0; p < phase_count; ++p) {
            if (p == static_cast<int>(Phase::console)) continue;
            EXPECT_EQ(board.phase_instructions()[p], reference.phase_instructions()[p])
                << phase_name(static_cast<Phase>(p));
        }
        // The same number of cache operations and register writes, and the same registers at the
        // kernel's entry, show that the waiting disturbs no state the kernel receives.
        EXPECT_EQ(board.events().count<CacheOperation>(), reference.events().count<CacheOperation>());
        EXPECT_EQ(board.events().count<Mtc0Write>(), reference.events().count<Mtc0Write>());
        EXPECT_EQ(result.kernel->a, reference_result.kernel->a);
        EXPECT_EQ(result.kernel->sp, reference_result.kernel->sp);
        EXPECT_EQ(result.kernel->status, reference_result.kernel->status);
    }
}

// One way to spoil the image and what the console must then show. wire_length is written out by
// hand, not computed from transcript, so it checks the number of bytes independently of the helper
// that adds the CRs. With bytes empty, payload_offset plays no part.
struct FailureCase {
    const char* name;
    uint32_t payload_offset;
    std::vector<uint8_t> bytes;  // empty: state a size 4096 bytes beyond the data
    std::string transcript;
    size_t wire_length;
};

// Each case with each length of UART busy time.
class BootFailure : public testing::TestWithParam<std::tuple<FailureCase, uint32_t>> {};

TEST_P(BootFailure, PrintsItsWordsThenHaltsBeforeTheHandoff) {
    const auto& [c, polls] = GetParam();
    // Raising the stated size makes the decoder ask for more output than the data can give, so it
    // runs out of input; the other cases replace bytes at a fixed place.
    const Image image = c.bytes.empty()
                            ? with_stated_size(default_image(), stated_size(default_image()) + 4096)
                            : patched(default_image(), c.payload_offset, c.bytes);
    Config config = busy_for(polls);
    // The masks checked below, 0x01, 0x02, 0x04 and 0x18, add up to the low five bits set here, so
    // finding them zero at the halt shows that the loader cleared them.
    config.status = 0x0040FF1F;  // the firmware left interrupts on, EXL, ERL and user mode set
    Board board(config);
    const RunResult result = boot(board, image);
    ASSERT_EQ(result.end, End::halted) << result.message;
    ASSERT_TRUE(result.halt);
    const struct {
        uint32_t mask;
        const char* what;
    } cleared[] = {{0x01, "IE"}, {0x02, "EXL"}, {0x04, "ERL"}, {0x18, "KSU (kernel mode)"}};
    for (const auto& bits : cleared) EXPECT_EQ(result.halt->status & bits.mask, 0u) << bits.what;
    EXPECT_TRUE(result.halt->console_idle);
    EXPECT_EQ(console(board), with_carriage_returns(c.transcript));
    EXPECT_EQ(board.uart_bytes().size(), c.wire_length);
    // Halted in the loader's own code, running at its link address.
    EXPECT_GE(result.pc, board.layout().image_start);
    EXPECT_LT(result.pc, board.layout().code_end);
    // A refused or broken payload must stop the boot before kernel cache maintenance, not merely
    // before the jump.
    EXPECT_TRUE(cache_ops_of(board, Phase::kernel_caches).empty());
    EXPECT_FALSE(result.kernel);
}

// Has no "Decompressing kernel..." because the properties are refused before that message. On the
// wire it is 40 + 33 + 14 visible characters beside the n, and 7 line feeds with their CRs: 87 +
// 14 = 101. The data error below has 43 in place of 33, hence 111.
const std::string refused = banner + "Incorrect LZMA stream properties!\n\nSystem halted!\n";
const std::string data_error = banner + "Decompressing kernel... failed, data error!\n\nSystem halted!\n";

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing test; otherwise it would dump the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name << ": ";
    if (c.bytes.empty()) {
        *out << "stated size 4096 bytes beyond the data";
        return;
    }
    for (uint8_t byte : c.bytes) {
        // Two hex digits, a space and the terminating null fill the four bytes exactly.
        char text[4];
        std::snprintf(text, sizeof text, "%02x ", byte);
        *out << text;
    }
    *out << "at payload offset " << c.payload_offset;
}

// Seven cases times three busy times make 21 tests. A properties byte packs lc, lp and pb as (pb *
// 5 + lp) * 9 + lc and so stays below 9 * 5 * 5 = 225, the first value refused here. Offset 13 is
// the first byte after the header. The size 0x01FFF001 counted from 0x80001000 ends at 0x82000001,
// one byte beyond the last line that the largest image in the cache maintenance test fills. Eight
// FF bytes are the format's way of saying that the size is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootFailure,
    testing::Combine(testing::Values(FailureCase{"properties_225", 0, {225}, refused, n + 101},
                    FailureCase{"properties_255", 0, {255}, refused, n + 101},
                    FailureCase{"input_used_up", 5, {}, data_error, n + 111},
                    // The decoder refuses a first compressed byte other than zero.
                    FailureCase{"first_byte_nonzero", 13, {1}, data_error, n + 111},
                    // Sizes that leave nothing to enter, or reach over the
                    // running loader, are refused before anything is decoded.
                    FailureCase{"size_zero", 5, {0, 0, 0, 0}, data_error, n + 111},
                    FailureCase{"size_past_the_link_address", 5, {0x01, 0xF0, 0xFF, 0x01}, data_error, n + 111},
                    FailureCase{"size_unknown", 5, std::vector<uint8_t>(8, 0xFF), data_error, n + 111}),
                     testing::ValuesIn(busy_poll_counts)),
    [](const auto& info) {
        // Test names must be unique and made of letters, digits and underscores, for example
        // size_zero_busy_2.
        return std::string(std::get<0>(info.param).name) + "_busy_" + std::to_string(std::get<1>(info.param));
    });

TEST(Startup, RelocationCopiesImageAndGapThenMaintainsEveryCopiedLine) {
    Config config;
    // Random contents make the gap recognisable: with a constant fill, a gap that was never copied
    // would look the same as a copied one.
    config.fill = {RamFill::random, 0, 7};
    Board board(config);
    board.load_boot_image(default_image().elf, default_image().map);
    const Layout& layout = board.layout();
    const std::vector<uint8_t> segment = read_file(build_dir / "loader.bin");
    // The bytes between the end of the segment in the file and the state words. They are not in
    // loader.bin, so they are compared with RAM as it stood before the run.
    const uint32_t gap = layout.state_words.begin - (layout.image_start + uint32_t(segment.size()));
    // What RAM holds behind the loaded segment is what the copy carries into the gap.
    const std::vector<uint8_t> behind_segment =
        board.read(layout.load_address + uint32_t(segment.size()), gap);

    const RunResult result = board.run();
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    EXPECT_EQ(board.read(layout.image_start, uint32_t(segment.size())), segment);
    const std::vector<uint8_t> copied_gap = board.read(layout.image_start + uint32_t(segment.size()), gap);
    EXPECT_EQ(copied_gap, behind_segment);
    // The copy ends where the state words begin, so the last line to maintain starts 32 bytes
    // before them.
    expect_line_pairs(cache_ops_of(board, Phase::startup), layout.image_start,
                      layout.state_words.begin - 32);
    EXPECT_EQ(board.events().count<Sync>(), 1u);
    EXPECT_EQ(board.events().count<Ehb>(), 2u);
}

TEST(Startup, HoldsTheImagesOnlyBarriers) {
    // ehb, and sync of any type: none may stand outside start-up.
    const Symbols symbols = read_map(default_image().map);
    const std::vector<uint8_t> image = read_file(build_dir / "loader.bin");
    const uint32_t link = symbols.at("__image_start");
    const AddressRange startup{symbols.at("__phase_startup_start"), symbols.at("__phase_startup_end")};
    int ehbs = 0, syncs = 0;
    // Stops at the end of the code, because a data word further on could look like a barrier by
    // chance. loader.bin begins at the link address, so an offset plus link is the address the
    // word runs at.
    for (uint32_t offset = 0; offset < symbols.at("__code_end") - link; offset += 4) {
        uint32_t word;
        std::memcpy(&word, image.data() + offset, 4);
        if (!mips::is_ehb(word) && !mips::is_sync(word)) continue;
        EXPECT_TRUE(startup.contains(link + offset)) << std::hex << link + offset;
        (mips::is_ehb(word) ? ehbs : syncs)++;
    }
    // The same counts that the relocating run logs, so each barrier in the image is executed once
    // on that path.
    EXPECT_EQ(ehbs, 2);
    EXPECT_EQ(syncs, 1);
}

TEST(Startup, SetsUpTheCoreStepByStepThenEntersTheMainRoutineByAPlainJump) {
    // The log must begin with exactly these nine events, in this order. Each ehb makes the
    // register writes before it take effect before execution goes on. None of the entries holds a
    // code address, so one list serves both entry points.
    const std::vector<std::string> set_up = {
        "phase startup",
        "mtc0 WatchLo(18,0) 0x00000000", "mtc0 WatchHi(19,0) 0x00000000", "mtc0 Cause(13,0) 0x00000000",
        "mtc0 Status(12,0) 0x10400000",  "ehb",
        "mtc0 Count(9,0) 0x00000000",    "mtc0 Compare(11,0) 0x00000000", "ehb"};
    for (const bool at_link : {false, true}) {
        SCOPED_TRACE(at_link ? "entered at the link address" : "entered at the load address");
        Config config;
        config.enter_at_link = at_link;
        Board board(config);
        ASSERT_EQ(boot(board).end, End::kernel_entered);
        const EventLog& log = board.events();
        // Makes the indexing in the loop below valid.
        ASSERT_GT(log.size(), set_up.size());
        std::vector<std::string> first;
        for (size_t i = 0; i < set_up.size(); ++i) first.push_back(describe(log[i].detail));
        EXPECT_EQ(first, set_up);

        // Between the set-up and the jump: the cache pass and its sync alone.
        const auto jump = the_jump<JumpIntoMainRoutine>(board);
        for (size_t i = set_up.size(); i < log.size() && log[i].index < jump.index; ++i) {
            // When entered at the link address no event at all may stand here, so the condition
            // fails for whatever the loop finds.
            EXPECT_TRUE(!at_link && (log[i].is<CacheOperation>() || log[i].is<Sync>())) << describe(log[i]);
        }
        EXPECT_EQ(jump.target, board.symbol("decompress_and_boot"));
        EXPECT_TRUE(runs_in(board, Phase::startup, jump.pc)) << hex(jump.pc);
        EXPECT_TRUE(mips::is_plain_jr(jump.word)) << "neither a call nor jr.hb: " << hex(jump.word);
    }
}

TEST(Startup, RelocationCopiesThenMaintainsThenSyncsThenZeroesTheStateWords) {
    Config config;
    config.fill = {RamFill::random, 0, 11};
    Board board(config);
    ASSERT_EQ(boot(board).end, End::kernel_entered);
    const EventLog& log = board.events();
    // Limited to start-up's own code, since the kernel cache maintenance later logs operations of
    // the same kind.
    const std::vector<size_t> pass = positions(
        log, [&](const Event& e) { return e.is<CacheOperation>() && runs_in(board, Phase::startup, e.pc); });
    const std::vector<size_t> syncs = positions(log, [](const Event& e) { return e.is<Sync>(); });
    const std::vector<size_t> jumps = positions(log, [](const Event& e) { return e.is<JumpIntoMainRoutine>(); });
    ASSERT_FALSE(pass.empty());
    ASSERT_EQ(syncs.size(), 1u);
    ASSERT_FALSE(jumps.empty());
    EXPECT_LT(pass.back(), syncs[0]) << "the sync follows the whole cache pass";
    EXPECT_LT(syncs[0], jumps[0]);

    // The copy's stores are not logged: stop where the pass begins, and where
    // the sync runs, and look at memory there.  The board stops only where a
    // block begins, as both steps do here (each follows a branch); were one
    // not to, the test fails rather than passing unchecked.
    const Layout& layout = board.layout();
    const uint32_t extent = layout.state_words.begin - layout.image_start;
    for (const size_t step : {pass.front(), syncs[0]}) {
        SCOPED_TRACE(describe(log[step]));
        // A fresh board with the same configuration, and so the same random seed, repeats the
        // first run up to the chosen step. Layout and log still come from the finished board.
        Board early(config);
        early.load_boot_image(default_image().elf, default_image().map);
        // Taken before anything runs, so the copy is compared with what lay at the load address on
        // entry.
        const std::vector<uint8_t> source = early.read(layout.load_address, extent);
        const std::vector<uint8_t> state_words = early.read(layout.state_words.begin, 32);
        ASSERT_NE(state_words, std::vector<uint8_t>(32, 0)) << "the fill must tell zeroed words apart";
        ASSERT_EQ(early.run_until(log[step].pc).end, End::stopped) << "no block begins at " << hex(log[step].pc);
        EXPECT_EQ(early.read(layout.image_start, extent), source) << "the copy is complete";
        // The board stops before the block at that address runs, so the event itself has not
        // happened yet: none at the first cache operation, the complete pass at the sync.
        EXPECT_EQ(early.events().count<CacheOperation>(), step == syncs[0] ? pass.size() : 0u);
        EXPECT_EQ(early.events().count<Sync>(), 0u);
        EXPECT_EQ(early.read(layout.state_words.begin, 32), state_words) << "the state words are not zeroed yet";
    }
}

TEST(Startup, EnteredAtTheLinkAddressItSkipsCopyCachePassAndSync) {
    Config config;
    config.enter_at_link = true;
    Board board(config);
    board.load_boot_image(default_image().elf, default_image().map);
    const Layout& layout = board.layout();
    const uint32_t extent = layout.state_words.begin - layout.image_start;
    const std::vector<uint8_t> image = board.read(layout.image_start, extent);
    const RunResult result = board.run();
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    // No store into the image: any would leave its line dirty, since no
    // cache operation follows on this path.
    EXPECT_EQ(board.read(layout.image_start, extent), image);
    // Comparing bytes alone would miss a store that writes back the value already there; the line
    // state shows that one too.
    for (uint32_t line = layout.image_start; line < layout.state_words.begin; line += 32) {
        ASSERT_EQ(board.line_state(line), CacheModel::coherent) << hex(line);
    }
    EXPECT_TRUE(cache_ops_of(board, Phase::startup).empty());
    EXPECT_EQ(board.events().count<Sync>(), 0u);
    // Both belong to the core's set-up, which this path shares with relocation; what it skips is
    // the sync.
    EXPECT_EQ(board.events().count<Ehb>(), 2u);
    EXPECT_EQ(console(board),
              with_carriage_returns(booted));
}

TEST(Startup, MainRoutineStartsWithZeroStateWordsEntryWordsAndItsStack) {
    for (const bool at_link : {false, true}) {
        SCOPED_TRACE(at_link ? "entered at the link address" : "entered at the load address");
        Config config;
        config.fill = {RamFill::random, 0, 99};
        config.enter_at_link = at_link;
        // Four different values, so a register that was swapped, overwritten or copied from its
        // neighbour cannot pass unnoticed.
        config.entry_words = {0xDEADBEEF, 0, 0xFFFFFFFF, 0x12345678};
        Board board(config);
        board.load_boot_image(default_image().elf, default_image().map);
        const uint32_t main_routine = board.symbol("decompress_and_boot");
        const RunResult result = board.run_until(main_routine);
        ASSERT_EQ(result.end, End::stopped) << result.message;
        EXPECT_EQ(result.pc, main_routine);
        // RAM was filled at random, so 32 zero bytes must come from start-up.
        EXPECT_EQ(board.read(board.layout().state_words.begin, 32), std::vector<uint8_t>(32, 0));
        // Registers 4 to 7 are a0 to a3 in the MIPS calling convention, and register 29 is the
        // stack pointer.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(board.reg(4 + i), config.entry_words[i]) << "a" << i;
        // The 16 bytes are the space that the o32 convention has a caller reserve for the callee's
        // four argument registers.
        EXPECT_EQ(board.reg(29), board.layout().loader_stack_top - 16);
    }
}

TEST(Startup, SetsStatusAndClearsTheOtherCoprocessorRegisters) {
    // The expected value is the firmware's with 0x10000000 set and the low five bits cleared:
    // 0x0040FF05 becomes 0x1040FF00. The last case starts with every bit set and loses just those
    // five, so the other bits are shown to pass through unchanged.
    struct Case {
        uint32_t firmware_status, loader_status;
    };
    for (const Case c : {Case{0x0040FF05, 0x1040FF00}, Case{0x00400004, 0x10400000},
                         Case{0x00000000, 0x10000000}, Case{0xFFFFFFFF, 0xFFFFFFE0}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firmware_status);
        Config config;
        config.status = c.firmware_status;
        Board board(config);
        const RunResult result = boot(board);
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        std::vector<std::pair<int, uint32_t>> writes;
        for (const auto& w : board.events().of<Mtc0Write>()) {
            EXPECT_EQ(w.select, 0);
            writes.emplace_back(w.reg, w.value);
        }
        // The complete list for the whole boot, in order: a write to a coprocessor register from
        // any later step would make it longer and fail the comparison.
        const std::vector<std::pair<int, uint32_t>> expected = {
            {18, 0}, {19, 0}, {13, 0}, {12, c.loader_status}, {9, 0}, {11, 0}};
        EXPECT_EQ(writes, expected);
        EXPECT_EQ(result.kernel->status, c.loader_status);
    }
}

TEST(Handoff, EntryWordsReachTheKernelInTheirOwnRegisters) {
    for (const std::array<uint32_t, 4> words :
         {std::array<uint32_t, 4>{0, 0, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
          {0x00000003, 0x8F000010, 0xA5A55A5A, 0x00C0FFEE}}) {
        Config config;
        config.entry_words = words;
        Board board(config);
        const RunResult result = boot(board);
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        EXPECT_EQ(result.kernel->a, words);
        // The main routine is still on the loader's stack when it jumps, so the kernel's first
        // stack pointer lies inside that range.
        EXPECT_GE(result.kernel->sp, board.layout().state_words.end);
        EXPECT_LT(result.kernel->sp, board.layout().loader_stack_top);
    }
}

TEST(Handoff, KernelCacheMaintenanceCoversExactlyTheLinesOfTheStatedSize) {
    struct Case {
        const char* image;
        uint32_t stated;  // 0: as built
        uint32_t last_line;
    };
    for (const Case c : {Case{"small", 1, 0x80001000}, Case{"small", 31, 0x80001000},
                         Case{"small", 32, 0x80001000}, Case{"small", 33, 0x80001020},
                         Case{"small", 4096, 0x80001FE0},
                         // An end marker ends the data 100 bytes short of the stated size.
                         Case{"end_marker", 0, 0x80003060},
                         // The reference kernel's size: 319,858 lines.
                         Case{"largest", 10235442, 0x809C3E20},
                         Case{"largest", 0, 0x81FFFFE0}}) {
        SCOPED_TRACE(testing::Message() << c.image << " " << c.stated);
        const Image image = c.stated ? with_stated_size(test_image(c.image), c.stated)
                                     : test_image(c.image);
        Board board;
        const RunResult result = boot(board, image);
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        expect_line_pairs(cache_ops_of(board, Phase::kernel_caches), 0x80001000, c.last_line);
    }
}

TEST(Handoff, KernelCachesAreMaintainedBetweenDoneAndMessageFiveAndOnlyTheJumpFollows) {
    const std::string wire = with_carriage_returns(booted);
    const std::string message_5 = with_carriage_returns("Starting kernel at 80001000...\n\n");
    // Index on the wire of the first byte of this message. Once the number of stores is known to
    // equal the wire's length, stores[k] is the log position of wire byte k.
    const size_t message_5_start = wire.size() - message_5.size();
    // Five characters, the line feed and its CR: checks that the index really falls right after
    // "done!".
    ASSERT_EQ(wire.substr(message_5_start - 7, 7), with_carriage_returns("done!\n"));
    for (const uint32_t polls : busy_poll_counts) {
        SCOPED_TRACE(testing::Message() << "UART busy for " << polls << " polls");
        Board board(busy_for(polls));
        ASSERT_EQ(boot(board).end, End::kernel_entered);
        const EventLog& log = board.events();
        const std::vector<size_t> stores =
            positions(log, [](const Event& e) { return e.is<UartAccess>() && e.as<UartAccess>().store; });
        const std::vector<size_t> maintenance = positions(
            log, [&](const Event& e) { return e.is<CacheOperation>() && runs_in(board, Phase::kernel_caches, e.pc); });
        ASSERT_EQ(stores.size(), wire.size());
        ASSERT_FALSE(maintenance.empty());
        EXPECT_GT(maintenance.front(), stores[message_5_start - 1]) << "after the CR that ends \"done!\\n\"";
        EXPECT_LT(maintenance.back(), stores[message_5_start]) << "before the first byte of message 5";

        // After the last cache operation: message 5 on the UART, then the jump.
        const size_t last_cache_op = positions(log, [](const Event& e) { return e.is<CacheOperation>(); }).back();
        std::string sent_after;
        // Leaves out the last event, which must be the jump and is checked after the loop.
        for (size_t i = last_cache_op + 1; i + 1 < log.size(); ++i) {
            const Event& e = log[i];
            EXPECT_TRUE(e.is<UartAccess>() || e.is<PhaseEntry>()) << describe(e);
            // Status polls are allowed as well, but just the stores make up the text.
            if (e.is<UartAccess>() && e.as<UartAccess>().store) sent_after.push_back(char(e.as<UartAccess>().value));
        }
        EXPECT_EQ(sent_after, message_5);
        EXPECT_TRUE(log[log.size() - 1].is<JumpIntoKernel>()) << describe(log[log.size() - 1]);
    }
}

TEST(Handoff, TheKernelIsEnteredByAPlainJumpThroughNoReturnAddress) {
    Board board;
    ASSERT_EQ(boot(board).end, End::kernel_entered);
    const auto jump = the_jump<JumpIntoKernel>(board);
    EXPECT_EQ(jump.target, 0x80001000u);
    EXPECT_TRUE(runs_in(board, Phase::main, jump.pc)) << hex(jump.pc);
    // The logged instruction word is also the one in memory at that address, so the checks on its
    // encoding below concern the real code.
    EXPECT_EQ(board.read32(jump.pc), jump.word);
    // Not jalr, not jr.hb, and not through $ra: the routine never returns.
    EXPECT_TRUE(mips::is_plain_jr(jump.word)) << hex(jump.word);
    EXPECT_NE(mips::rs(jump.word), mips::ra);
}

TEST(Handoff, DemoKernelRunsAndReportsTheRegistersItReceived) {
    Config config;
    config.run_kernel = true;
    // Bounds the run: a demo kernel that never reached its final loop would end with the budget
    // exhausted and fail the next assertion.
    config.budget = 50'000'000;
    config.entry_words = {0x00000002, 0x81F00000, 0xCAFEF00D, 0x00000000};
    Board board(config);
    const RunResult result = boot(board);
    ASSERT_EQ(result.end, End::halted) << result.message;  // the demo kernel spins at its end

    const std::vector<uint8_t> kernel = read_file(build_dir / "payload" / "demo_kernel.bin");
    // Computed on the host from the built file, so the printed line matches only if the kernel
    // reports this same value from inside the simulator.
    const unsigned long crc = crc32(0, kernel.data(), static_cast<uInt>(kernel.size()));
    char line[128];
    std::snprintf(line, sizeof line, "demo kernel: a0=%08x a1=%08x a2=%08x a3=%08x crc32=%08lx\n",
                  config.entry_words[0], config.entry_words[1], config.entry_words[2],
                  config.entry_words[3], crc);
    EXPECT_EQ(console(board), with_carriage_returns(booted + line));
}

TEST(Handoff, TheDecodedKernelIsTheKernelThatWasBuiltIn) {
    // The widest literal context (lc 8, lp 4) needs the largest workspace.
    constexpr uint8_t fill = 0xA5;
    // The fill repeated in each byte of a word, 0xA5A5A5A5, and 16 KiB above the workspace that
    // must still hold it.
    constexpr uint32_t untouched = 0x01010101u * fill, beyond = 16 << 10;
    for (const char* name : {"small", "wide_literals"}) {
        SCOPED_TRACE(name);
        Config config;
        config.fill = {RamFill::byte, fill, 0};
        Board board(config);
        const RunResult result = boot(board, test_image(name));
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        const std::vector<uint8_t> kernel = read_file(images_dir / name / "kernel.bin");
        EXPECT_EQ(board.read(0x80001000, uint32_t(kernel.size())), kernel);

        // Where the loader put its workspace and how far the decoder used it,
        // read from the decoder's state words: lc, lp, pb, probs.
        const uint32_t state = board.symbol("decoder_state");
        // The words lie in the order named above: lc at 0, lp at 4, pb at 8 and probs at 12.
        const uint32_t lc = board.read32(state), lp = board.read32(state + 4);
        const uint32_t probs = board.read32(state + 12);
        const PayloadHeader& header = board.layout().header;
        EXPECT_EQ(lc, header.lc);
        EXPECT_EQ(lp, header.lp);
        const uint32_t stack_top = board.symbol("__loader_stack_top");
        // The workspace starts exactly where the stack ends: the stack grows down from this
        // address and the table goes up from it.
        EXPECT_EQ(probs, stack_top);
        // For lc 8 and lp 4 this gives 1846 + 768 * 4096 = 3,147,574 words, about 12 MB; for lc 3
        // and lp 0 it would be 7,990.
        const uint32_t entries = 1846 + (768u << (lc + lp));
        const std::vector<uint8_t> workspace = board.read(stack_top, 4 * entries + beyond);
        std::vector<uint32_t> words(workspace.size() / 4);
        std::memcpy(words.data(), workspace.data(), workspace.size());
        // Every entry, the first and the last among them, holds a probability
        // that the decoder set (11 bits), not the fill; nothing above them changed.
        const auto first_unset = std::find_if(words.begin(), words.end(), [](uint32_t w) { return w >= 2048; });
        // One comparison covers both directions: a smaller index means an entry left unset, a
        // larger one a store above the table. The fill word is far above 2048, so it cannot pass
        // for a probability.
        EXPECT_EQ(uint32_t(first_unset - words.begin()), entries);
        EXPECT_EQ(uint32_t(std::count(words.begin() + entries, words.end(), untouched)), beyond / 4);
    }
}

TEST(Handoff, TheDeepestCallChainFitsInTheLoaderStack) {
    // Two fills, so that a byte the loader happens to write with the fill's
    // own value cannot hide the stack's depth.
    uint32_t deepest = 0;
    for (const uint8_t fill : {0xA5, 0x5A}) {
        Config config;
        config.fill = {RamFill::byte, fill, 0};
        Board board(config);
        const RunResult result = boot(board);
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        const Layout& layout = board.layout();
        const std::vector<uint8_t> stack =
            board.read(layout.state_words.end, layout.loader_stack_top - layout.state_words.end);
        // The stack grows downwards, so the first changed byte from the bottom marks the deepest
        // point reached, and the distance from there to the top is the depth.
        const auto used = std::find_if(stack.begin(), stack.end(), [&](uint8_t b) { return b != fill; });
        // A byte that happens to equal one fill differs from the other, so the larger result is
        // the one to keep.
        deepest = std::max(deepest, uint32_t(stack.end() - used));
    }
    std::cout << "loader stack used: " << deepest << " of 8192 bytes\n";
    // The main routine already starts 16 bytes below the top, so a greater depth shows that real
    // frames were seen.
    EXPECT_GT(deepest, 16u);
    // Strictly less: a stack used down to its lowest byte could not be told from one that ran on
    // into the state words beneath it.
    EXPECT_LT(deepest, 8192u);
}
