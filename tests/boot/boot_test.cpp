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
#include <vector>

#include "board.h"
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
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string console(const Board& board) {
    return {board.uart_bytes().begin(), board.uart_bytes().end()};
}

const std::string second_banner_line = "MT7621 boot image: LZMA kernel, decoded to its load address";
const std::string banner =
    "\n\nQuarnel kernel loader for MIPS based SoC\n" + second_banner_line + "\n";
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
    const uint32_t at = symbols.at("__payload_start") - symbols.at("__image_start") + 0x1000 +
                        payload_offset;
    std::copy(bytes.begin(), bytes.end(), file.begin() + at);
    static int copies = 0;
    const fs::path copy = fs::path(testing::TempDir()) /
                          ("patched-" + std::to_string(getpid()) + "-" +
                           std::to_string(copies++) + ".elf");
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    return {copy, original.map};
}

std::vector<uint8_t> little_endian(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The stated size of an image's payload, from its header.
uint32_t stated_size(const Image& image) {
    Board board;
    board.load_boot_image(image.elf, image.map);
    return static_cast<uint32_t>(board.layout().header.stated_size);
}

Image with_stated_size(const Image& image, uint32_t size) { return patched(image, 5, little_endian(size)); }

const AddressRange& phase(const Board& board, Phase p) {
    return board.layout().phases[static_cast<int>(p)];
}

// The cache operations issued by code of one phase, at whatever address it ran.
std::vector<CacheOp> cache_ops_of(const Board& board, Phase p) {
    const AddressRange range = phase(board, p);
    const uint32_t load_offset = board.layout().load_address - board.layout().image_start;
    const AddressRange loaded{range.begin + load_offset, range.end + load_offset};
    std::vector<CacheOp> ops;
    for (const CacheOp& op : board.cache_log())
        if (range.contains(op.pc) || loaded.contains(op.pc)) ops.push_back(op);
    return ops;
}

// Hit_Writeback_Inv_D then Hit_Invalidate_I on every line from first to last.
void expect_line_pairs(const std::vector<CacheOp>& ops, uint32_t first, uint32_t last) {
    const uint64_t lines = (uint64_t(last) - first) / 32 + 1;
    ASSERT_EQ(ops.size(), 2 * lines);
    for (uint64_t i = 0; i < lines; ++i) {
        const uint32_t line = first + uint32_t(i * 32);
        ASSERT_EQ(ops[2 * i].op, 0x15) << std::hex << line;
        ASSERT_EQ(ops[2 * i].address, line);
        ASSERT_EQ(ops[2 * i + 1].op, 0x10) << std::hex << line;
        ASSERT_EQ(ops[2 * i + 1].address, line);
    }
}

}  // namespace

TEST(BootTranscript, SuccessfulBootSendsEveryLineAndEntersTheKernel) {
    Board board;
    const RunResult result = boot(board);
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    EXPECT_EQ(console(board),
              with_carriage_returns(booted));
    EXPECT_EQ(board.uart_bytes().size(), n + 113);
    ASSERT_TRUE(result.kernel);
    EXPECT_EQ(result.kernel->pc, 0x80001000u);
    EXPECT_EQ(result.kernel->stale_lines, 0u);
    EXPECT_TRUE(result.kernel->console_idle);
    EXPECT_TRUE(board.unexpected_cache_ops().empty());
}

// A UART that stays busy shows every status bit but transmitter-empty: a
// loader that polled another bit, or skipped a wait, would be caught here.
TEST(BootTranscript, BusyUartDelaysEveryByteAndChangesNothingElse) {
    Board reference;
    boot(reference);
    for (const uint32_t busy_polls : {1u, 5u}) {
        Config config;
        config.busy_polls = busy_polls;
        Board board(config);
        const RunResult result = boot(board);
        ASSERT_EQ(result.end, End::kernel_entered) << busy_polls << ": " << result.message;
        EXPECT_EQ(console(board), with_carriage_returns(booted));
        EXPECT_GT(board.phase_instructions()[static_cast<int>(Phase::console)],
                  reference.phase_instructions()[static_cast<int>(Phase::console)]);
        EXPECT_EQ(board.phase_instructions()[static_cast<int>(Phase::decoding)],
                  reference.phase_instructions()[static_cast<int>(Phase::decoding)]);
    }
}

struct FailureCase {
    const char* name;
    uint32_t payload_offset;
    std::vector<uint8_t> bytes;  // empty: state a size 4096 bytes beyond the data
    std::string transcript;
    size_t wire_length;
};

class BootFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(BootFailure, PrintsItsWordsThenHaltsBeforeTheHandoff) {
    const FailureCase& c = GetParam();
    const Image image = c.bytes.empty()
                            ? with_stated_size(default_image(), stated_size(default_image()) + 4096)
                            : patched(default_image(), c.payload_offset, c.bytes);
    Config config;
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
    EXPECT_TRUE(cache_ops_of(board, Phase::kernel_caches).empty());
    EXPECT_FALSE(result.kernel);
}

const std::string refused = banner + "Incorrect LZMA stream properties!\n\nSystem halted!\n";
const std::string data_error = banner + "Decompressing kernel... failed, data error!\n\nSystem halted!\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootFailure,
    testing::Values(FailureCase{"properties_225", 0, {225}, refused, n + 101},
                    FailureCase{"properties_255", 0, {255}, refused, n + 101},
                    FailureCase{"input_used_up", 5, {}, data_error, n + 111},
                    // The decoder refuses a first compressed byte other than zero.
                    FailureCase{"first_byte_nonzero", 13, {1}, data_error, n + 111},
                    // Sizes that leave nothing to enter, or reach over the
                    // running loader, are refused before anything is decoded.
                    FailureCase{"size_zero", 5, {0, 0, 0, 0}, data_error, n + 111},
                    FailureCase{"size_past_the_link_address", 5, {0x01, 0xF0, 0xFF, 0x01}, data_error, n + 111},
                    FailureCase{"size_unknown", 5, std::vector<uint8_t>(8, 0xFF), data_error, n + 111}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, RelocationCopiesImageAndGapThenMaintainsEveryCopiedLine) {
    Config config;
    config.fill = {RamFill::random, 0, 7};
    Board board(config);
    board.load_boot_image(default_image().elf, default_image().map);
    const Layout& layout = board.layout();
    const std::vector<uint8_t> segment = read_file(build_dir / "loader.bin");
    const uint32_t gap = layout.state_words.begin - (layout.image_start + uint32_t(segment.size()));
    // What RAM holds behind the loaded segment is what the copy carries into the gap.
    const std::vector<uint8_t> behind_segment =
        board.read(layout.load_address + uint32_t(segment.size()), gap);

    const RunResult result = board.run();
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    EXPECT_EQ(board.read(layout.image_start, uint32_t(segment.size())), segment);
    const std::vector<uint8_t> copied_gap = board.read(layout.image_start + uint32_t(segment.size()), gap);
    EXPECT_EQ(copied_gap, behind_segment);
    expect_line_pairs(cache_ops_of(board, Phase::startup), layout.image_start,
                      layout.state_words.begin - 32);
    EXPECT_EQ(board.sync_count(), 1u);
    EXPECT_EQ(board.ehb_count(), 2u);
}

TEST(Startup, HoldsTheImagesOnlyBarriers) {
    // ehb and sync are single fixed words; none may stand outside start-up.
    constexpr uint32_t ehb = 0x000000C0, sync = 0x0000000F;
    const Symbols symbols = read_map(default_image().map);
    const std::vector<uint8_t> image = read_file(build_dir / "loader.bin");
    const uint32_t link = symbols.at("__image_start");
    const AddressRange startup{symbols.at("__phase_startup_start"), symbols.at("__phase_startup_end")};
    int ehbs = 0, syncs = 0;
    for (uint32_t offset = 0; offset < symbols.at("__code_end") - link; offset += 4) {
        uint32_t word;
        std::memcpy(&word, image.data() + offset, 4);
        if (word != ehb && word != sync) continue;
        EXPECT_TRUE(startup.contains(link + offset)) << std::hex << link + offset;
        (word == ehb ? ehbs : syncs)++;
    }
    EXPECT_EQ(ehbs, 2);
    EXPECT_EQ(syncs, 1);
}

TEST(Startup, EnteredAtTheLinkAddressItSkipsCopyCachePassAndSync) {
    Config config;
    config.enter_at_link = true;
    Board board(config);
    const RunResult result = boot(board);
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    EXPECT_TRUE(cache_ops_of(board, Phase::startup).empty());
    EXPECT_EQ(board.sync_count(), 0u);
    EXPECT_EQ(board.ehb_count(), 2u);
    EXPECT_EQ(console(board),
              with_carriage_returns(booted));
}

TEST(Startup, MainRoutineStartsWithZeroStateWordsEntryWordsAndItsStack) {
    for (const bool at_link : {false, true}) {
        SCOPED_TRACE(at_link ? "entered at the link address" : "entered at the load address");
        Config config;
        config.fill = {RamFill::random, 0, 99};
        config.enter_at_link = at_link;
        config.entry_words = {0xDEADBEEF, 0, 0xFFFFFFFF, 0x12345678};
        Board board(config);
        board.load_boot_image(default_image().elf, default_image().map);
        const uint32_t main_routine = board.symbol("decompress_and_boot");
        const RunResult result = board.run_until(main_routine);
        ASSERT_EQ(result.end, End::stopped) << result.message;
        EXPECT_EQ(result.pc, main_routine);
        EXPECT_EQ(board.read(board.layout().state_words.begin, 32), std::vector<uint8_t>(32, 0));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(board.reg(4 + i), config.entry_words[i]) << "a" << i;
        EXPECT_EQ(board.reg(29), board.layout().loader_stack_top - 16);
    }
}

TEST(Startup, SetsStatusAndClearsTheOtherCoprocessorRegisters) {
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
        for (const Cp0Write& w : board.mtc0_log()) {
            EXPECT_EQ(w.sel, 0);
            writes.emplace_back(w.reg, w.value);
        }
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
        EXPECT_EQ(result.kernel->stale_lines, 0u);
    }
}

TEST(Handoff, DemoKernelRunsAndReportsTheRegistersItReceived) {
    Config config;
    config.run_kernel = true;
    config.budget = 50'000'000;
    config.entry_words = {0x00000002, 0x81F00000, 0xCAFEF00D, 0x00000000};
    Board board(config);
    const RunResult result = boot(board);
    ASSERT_EQ(result.end, End::halted) << result.message;  // the demo kernel spins at its end

    const std::vector<uint8_t> kernel = read_file(build_dir / "payload" / "demo_kernel.bin");
    const unsigned long crc = crc32(0, kernel.data(), static_cast<uInt>(kernel.size()));
    char line[128];
    std::snprintf(line, sizeof line, "demo kernel: a0=%08x a1=%08x a2=%08x a3=%08x crc32=%08lx\n",
                  config.entry_words[0], config.entry_words[1], config.entry_words[2],
                  config.entry_words[3], crc);
    EXPECT_EQ(console(board), with_carriage_returns(booted + line));
}

TEST(Handoff, TheDecodedKernelIsTheKernelThatWasBuiltIn) {
    // The widest literal context (lc 8, lp 4) needs the largest workspace.
    for (const char* name : {"small", "wide_literals"}) {
        SCOPED_TRACE(name);
        Board board;
        const RunResult result = boot(board, test_image(name));
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        const std::vector<uint8_t> kernel = read_file(images_dir / name / "kernel.bin");
        EXPECT_EQ(board.read(0x80001000, uint32_t(kernel.size())), kernel);
        const PayloadHeader& header = board.layout().header;
        EXPECT_EQ(board.layout().workspace().size(), 4u * (1846 + (768u << (header.lc + header.lp))));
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
        const auto used = std::find_if(stack.begin(), stack.end(), [&](uint8_t b) { return b != fill; });
        deepest = std::max(deepest, uint32_t(stack.end() - used));
    }
    std::cout << "loader stack used: " << deepest << " of 8192 bytes\n";
    EXPECT_GT(deepest, 16u);
    EXPECT_LT(deepest, 8192u);
}
