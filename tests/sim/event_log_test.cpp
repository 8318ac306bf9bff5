// The board's event log on the miniature loader: every watched step in the
// order it ran, each at its own PC and instruction index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "fixture_files.h"
#include "mips.h"

namespace boardsim {
namespace {

// The log as text without places, each run of cache operations as one line.
std::vector<std::string> outline(const EventLog& log) {
    std::vector<std::string> lines;
    int cache_run = 0;
    for (const Event& e : log.all()) {
        if (e.is<CacheOperation>()) {
            if (cache_run++ == 0) lines.emplace_back();
            lines.back() = std::to_string(cache_run) + " cache ops";
            continue;
        }
        cache_run = 0;
        lines.push_back(describe(e.detail));
    }
    return lines;
}

TEST(EventLog, BootOfTheMiniatureLoaderInOrder) {
    Config config;
    config.busy_polls = 2;
    const auto board = boot_board("boot_ok", config);
    const RunResult result = board->run();
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    const Layout& layout = board->layout();
    const uint32_t copy_lines = (layout.state_words.begin - layout.image_start) / 32;

    std::vector<std::string> expected = {
        "phase startup",
        "mtc0 WatchLo(18,0) 0x00000000",
        "mtc0 WatchHi(19,0) 0x00000000",
        "mtc0 Cause(13,0) 0x00000000",
        "mtc0 Status(12,0) 0x10400000",
        "ehb",
        "mtc0 Count(9,0) 0x00000000",
        "mtc0 Compare(11,0) 0x00000000",
        "ehb",
        std::to_string(2 * copy_lines) + " cache ops",
        "sync",
        "jump into decompress_and_boot " + hex(board->symbol("decompress_and_boot")) + " by 0x03200008 jr $t9",
        "phase main",
        "phase console",
    };
    // The first poll waits out what the firmware still sent; after each
    // store the transmitter is busy for two polls, and the next byte's own
    // poll finds it empty.
    const std::string busy = "uart lsr load 0x000000bf (busy)";
    const std::string empty = "uart lsr load 0x00000060 (transmitter empty)";
    expected.insert(expected.end(), {busy, busy});
    for (const char* byte : {"0x0000006f", "0x0000006b", "0x0000000a", "0x0000000d"}) {
        expected.insert(expected.end(), {empty, "uart thr store " + std::string(byte), busy, busy, empty});
    }
    for (const char* line : {"phase main", "phase decoding", "phase main", "phase kernel_caches", "2 cache ops", "phase main",
                             "jump into kernel 0x80001000 by 0x03200008 jr $t9"}) {
        expected.push_back(line);
    }
    EXPECT_EQ(outline(board->events()), expected);
}

TEST(EventLog, EachEventCarriesItsPcAndTheInstructionsBeforeIt) {
    const auto board = boot_board("boot_ok");
    ASSERT_EQ(board->run().end, End::kernel_entered);
    const EventLog& log = board->events();
    const uint32_t entry = board->layout().load_address;

    // Start-up runs straight from the entry up to its second ehb.
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(log[i].index, (log[i].pc - entry) / 4) << describe(log[i]);
    }
    uint64_t previous = 0;
    for (const Event& e : log.all()) {
        EXPECT_GE(e.index, previous) << describe(e);
        previous = e.index;
    }

    // Each jump is the instruction at its PC, two before the block it entered.
    const auto into_main = log.of<JumpIntoMainRoutine>();
    const auto into_kernel = log.of<JumpIntoKernel>();
    ASSERT_EQ(into_main.size(), 1u);
    ASSERT_EQ(into_kernel.size(), 1u);
    for (const auto& [pc, jump] : {std::pair<uint32_t, Jump>{into_main[0].pc, into_main[0]},
                                   std::pair<uint32_t, Jump>{into_kernel[0].pc, into_kernel[0]}}) {
        EXPECT_EQ(board->read32(pc), jump.word) << hex(pc);
        EXPECT_TRUE(mips::is_plain_jr(jump.word)) << hex(pc);
    }
    const auto phases = log.of<PhaseEntry>();
    const auto main_entry = std::find_if(phases.begin(), phases.end(), [](auto& p) { return p.phase == Phase::main; });
    ASSERT_NE(main_entry, phases.end());
    EXPECT_EQ(main_entry->pc, into_main[0].target);
    EXPECT_EQ(main_entry->index, into_main[0].index + 2);
}

}  // namespace
}  // namespace boardsim
