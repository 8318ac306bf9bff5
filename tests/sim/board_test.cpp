// The board on its fixtures: a correct miniature loader boots, and each
// fault the board exists to catch is caught where it happens.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "console_fault_cases.h"
#include "fixture_files.h"

namespace boardsim {
namespace {

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The distance from the address where the image is loaded to the one it is linked for: 0x80001000
// + 0x01FFF000 = 0x82000000. Symbols and phase ranges hold link addresses, so code that runs
// before the jump into the copy has a pc lower by this amount.
constexpr uint32_t link_to_load = 0x01FFF000;

TEST(Boot, CorrectLoaderReachesTheKernelWithItsRegistersAndCoherentCaches) {
    Config config;
    // Four distinct words, so a register that is lost or swapped on the way to the kernel shows in
    // the comparison with k.a below.
    config.entry_words = {0, 0xFFFFFFFF, 0x80001000, 0x12345678};
    auto board = boot_board("boot_ok", config);
    const Layout& layout = board->layout();
    const RunResult result = board->run();

    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    const KernelEntry& k = *result.kernel;
    EXPECT_EQ(k.pc, 0x80001000u);
    EXPECT_EQ(k.a, config.entry_words);
    EXPECT_EQ(k.sp, layout.loader_stack_top - 16);
    EXPECT_EQ(text(board->uart_bytes()), "ok\n\r");

    // The copy's pass, line by line with write-back first, then the kernel's line.
    const auto& ops = board->events().of<CacheOperation>();
    // The pass covers the image from its start up to the state words, in cache lines of 32 bytes.
    // An image part of 0x1000 bytes would give 128 lines and 2 * 128 + 2 = 258 operations, the
    // last two being for the kernel's line.
    const uint32_t lines = (layout.state_words.begin - layout.image_start) / 32;
    ASSERT_EQ(ops.size(), 2 * lines + 2);
    for (uint32_t i = 0; i < lines; ++i) {
        // 0x15 writes a D-cache line back and invalidates it, 0x10 invalidates the I-cache line.
        // In the other order a fetch between the two could refill the I-cache from memory that
        // does not hold the copy yet.
        EXPECT_EQ(ops[2 * i].op, 0x15);
        EXPECT_EQ(ops[2 * i].address, layout.image_start + 32 * i);
        EXPECT_EQ(ops[2 * i + 1].op, 0x10);
        EXPECT_EQ(ops[2 * i + 1].address, layout.image_start + 32 * i);
        // The phase ranges are in link addresses, so the pc of the loaded copy is moved up before
        // the lookup.
        EXPECT_TRUE(layout.phases[static_cast<int>(Phase::startup)].contains(ops[2 * i].pc + link_to_load))
            << "run from the loaded copy: " << hex(ops[2 * i].pc);
        // The two operations are neighbouring instructions, so nothing runs between the write-back
        // and the invalidation of a line.
        EXPECT_EQ(ops[2 * i + 1].pc, ops[2 * i].pc + 4);
    }
    EXPECT_EQ(ops[2 * lines].address, 0x80001000u);
    EXPECT_TRUE(board->unexpected_cache_ops().empty());
    EXPECT_EQ(board->events().count<Sync>(), 1u);
    EXPECT_EQ(board->events().count<Ehb>(), 2u);

    std::vector<int> written;
    // Register numbers in the order written: WatchLo, WatchHi, Cause, Status, Count, Compare. The
    // Status test below relies on this order when it takes the write at index 3.
    for (const auto& w : board->events().of<Mtc0Write>()) written.push_back(w.reg);
    EXPECT_EQ(written, (std::vector<int>{18, 19, 13, 12, 9, 11}));

    const auto& phases = board->phase_instructions();
    // Each instruction is counted in exactly one phase, so the phases must add up to the total. An
    // instruction outside the known ranges would land in Phase::other, which has to stay at 0.
    uint64_t sum = 0;
    for (uint64_t n : phases) sum += n;
    EXPECT_EQ(sum, board->instructions());
    for (Phase p : {Phase::startup, Phase::console, Phase::kernel_caches, Phase::main}) {
        EXPECT_GT(phases[static_cast<int>(p)], 0u) << phase_name(p);
    }
    EXPECT_EQ(phases[static_cast<int>(Phase::other)], 0u);
    // The run stops at the kernel's entry, before its first instruction is counted.
    EXPECT_EQ(phases[static_cast<int>(Phase::kernel)], 0u);
}

TEST(Boot, RunIsTheSameWhateverRamHeldAndHowLongTheUartStaysBusy) {
    auto reference = boot_board("boot_ok");
    // Run with the default configuration, this board supplies the output and the counts that the
    // cases below are held against.
    reference->run();
    struct Case {
        RamFill fill;
        uint32_t busy_polls;
    };
    // A loader that read RAM it had not written would act differently under these fills. The last
    // case varies the UART instead, which stays busy for three polls.
    for (const Case& c : {Case{{RamFill::byte, 0xA5}, 0}, Case{{RamFill::random, 0, 7}, 0},
                          Case{{RamFill::zero}, 3}}) {
        Config config;
        config.fill = c.fill;
        config.busy_polls = c.busy_polls;
        auto board = boot_board("boot_ok", config);
        const RunResult result = board->run();
        EXPECT_EQ(result.end, End::kernel_entered) << result.message;
        EXPECT_EQ(board->uart_bytes(), reference->uart_bytes());
        EXPECT_EQ(board->events().count<CacheOperation>(), reference->events().count<CacheOperation>());
        // The total can match exactly only while the UART is never busy. Each busy poll adds turns
        // of the wait loop, so with three of them only the console phase is compared, and only for
        // being larger.
        if (c.busy_polls == 0) {
            EXPECT_EQ(board->instructions(), reference->instructions());
        } else {
            EXPECT_GT(board->phase_instructions()[static_cast<int>(Phase::console)],
                      reference->phase_instructions()[static_cast<int>(Phase::console)])
                << "every poll loop runs more than once";
        }
    }
}

TEST(Boot, StartupSeesTheFirmwareStatusEvenWhereTheCoreDropsBits) {
    // The expected value sets bit 28 and clears the low five bits: 0x0040FF05 becomes 0x1040FF05
    // and then 0x1040FF00. The other bits must come through as the firmware left them, which the
    // all-ones case shows with 0xFFFFFFE0.
    const struct {
        uint32_t firmware, written;
    } cases[] = {{0x0040FF05, 0x1040FF00}, {0x00400004, 0x10400000}, {0x00000000, 0x10000000},
                 {0xFFFFFFFF, 0xFFFFFFE0}};
    for (const auto& c : cases) {
        Config config;
        config.status = c.firmware;
        auto board = boot_board("boot_ok", config);
        const RunResult result = board->run();
        ASSERT_EQ(result.end, End::kernel_entered) << result.message;
        // Index 3 is the fourth write to a coprocessor 0 register, after 18, 19 and 13. The
        // register number is checked first, so a changed order is reported as such and not just as
        // a wrong value.
        EXPECT_EQ(board->events().of<Mtc0Write>().at(3).reg, 12);
        EXPECT_EQ(board->events().of<Mtc0Write>().at(3).value, c.written) << std::hex << c.firmware;
        // Nothing after start-up may change Status again before the kernel is entered.
        EXPECT_EQ(result.kernel->status, c.written);
    }
}

TEST(Boot, InPlaceEntryCopiesNothingAndMaintainsOnlyTheKernel) {
    Config config;
    // Entered at its link address, the image already lies where it should run. The copy, its cache
    // pass and its sync all fall away, and only the two operations on the kernel's line remain.
    config.enter_at_link = true;
    auto board = boot_board("boot_ok", config);
    const RunResult result = board->run();
    ASSERT_EQ(result.end, End::kernel_entered) << result.message;
    ASSERT_EQ(board->events().count<CacheOperation>(), 2u);
    EXPECT_EQ(board->events().of<CacheOperation>()[0].address, 0x80001000u);
    EXPECT_EQ(board->events().count<Sync>(), 0u);
    // The first such write is the image's very first instruction, so its pc tells where the image
    // ran.
    EXPECT_EQ(board->events().of<Mtc0Write>().at(0).pc, board->layout().image_start) << "ran at the link address";
}

TEST(Caches, BrokenCopyPassFaultsAtTheFirstFetchOfTheCopy) {
    // The two fixtures break the pass in different ways: one leaves a line's new contents in the
    // D-cache, the other invalidates the I-cache too early. Both show only when the copy is
    // fetched, so the messages are what tells them apart.
    const struct {
        const char* fixture;
        const char* why;
    } cases[] = {{"boot_missed_writeback", "was not written back from the D-cache"},
                 {"boot_invalidate_first", "stale in the I-cache"}};
    for (const auto& c : cases) {
        auto board = boot_board(c.fixture);
        const RunResult result = board->run();
        ASSERT_EQ(result.end, End::fault) << c.fixture;
        // decompress_and_boot is the first code run from the copy, and its link address is used
        // without link_to_load. The fault comes before that routine has sent anything, hence the
        // empty UART.
        EXPECT_EQ(result.pc, board->symbol("decompress_and_boot")) << c.fixture;
        EXPECT_NE(result.message.find(c.why), std::string::npos) << result.message;
        EXPECT_TRUE(board->uart_bytes().empty());
    }
}

// The I-cache still holds the start-up code that ran at the kernel address,
// so the entry itself is the fault, whether or not the kernel would run on.
TEST(Caches, UnmaintainedKernelFaultsAtEntry) {
    Config config;
    // The check at the entry must not depend on run_kernel. After the loop config.run_kernel is
    // left at true, and the boot_ok run at the end of this test uses it that way.
    for (const bool run_kernel : {false, true}) {
        config.run_kernel = run_kernel;
        auto board = boot_board("boot_kernel_unmaintained", config);
        const RunResult result = board->run();
        EXPECT_EQ(result.end, End::fault) << "run_kernel " << run_kernel;
        EXPECT_EQ(result.pc, 0x80001000u);
        // The whole text is compared, so the count of stale lines and the first address are fixed
        // along with the wording.
        EXPECT_EQ(result.message, "kernel entered with 1 kernel-area line a fetch would read stale, from 0x80001000 "
                                  "(not written back / not invalidated)");
        // The fault takes the place of the entry, so no register values are recorded for the
        // kernel.
        EXPECT_FALSE(result.kernel.has_value());
        EXPECT_EQ(board->phase_instructions()[static_cast<int>(Phase::kernel)], 0u) << "the kernel never ran";
    }

    Config unmodelled;
    // This configuration is a fresh one, so run_kernel has its default here and the run ends at
    // the entry.
    unmodelled.cache_model = false;
    RunResult result = boot_board("boot_kernel_unmaintained", unmodelled)->run();
    EXPECT_EQ(result.end, End::kernel_entered) << "no cache model, no coherence check: " << result.message;

    // The properly maintained fixture with run_kernel still true: the entry is recorded, the
    // kernel then runs, and the run ends as halted on its first instruction.
    auto board = boot_board("boot_ok", config);
    result = board->run();
    EXPECT_EQ(result.end, End::halted) << result.message;
    EXPECT_TRUE(result.kernel.has_value());
    EXPECT_EQ(result.pc, 0x80001000u);
}

TEST(Caches, OtherOperationsAreRecordedAndReportedButChangeNothing) {
    Config config;
    config.enter_at_link = true;
    // In this fixture the first entry word picks the scenario.
    config.entry_words[0] = 8;
    auto board = boot_board("ends", config);
    const RunResult result = board->run();
    EXPECT_EQ(result.end, End::halted) << result.message;
    const auto& odd = board->unexpected_cache_ops();
    ASSERT_EQ(odd.size(), 2u);
    // The first operation is odd for its code, the second for its address: 0x15 is the code of the
    // normal pass, but 0xA0001000 is the uncached KSEG1 view of the memory at 0x80001000.
    EXPECT_EQ(odd[0].op, 0x01);
    EXPECT_EQ(odd[0].address, 0x80001000u);
    EXPECT_EQ(odd[0].pc, board->symbol("odd_cache_ops") + 12);
    EXPECT_EQ(odd[1].op, 0x15);
    EXPECT_EQ(odd[1].address, 0xA0001000u);
    EXPECT_EQ(board->events().count<CacheOperation>(), 2u);
    // The line was dirty and stays dirty. Had either operation been carried out, its contents
    // would have been written back.
    EXPECT_EQ(static_cast<int>(board->line_state(0x80001000)), static_cast<int>(CacheModel::dirty));
}

TEST(WritePolicy, EachRangeOpensInItsOwnStepOfTheBoot) {
    Config config;
    config.enter_at_link = true;
    // This board is never run. It only supplies the layout and the symbols from which the cases
    // are built.
    auto probe = boot_board("store_at", config);
    const Layout& l = probe->layout();
    const AddressRange kernel = l.kernel_area();
    const AddressRange workspace = l.workspace();
    // refused means that the write policy itself speaks. other_fault is a store that faults for
    // another reason, so only its place and address are checked.
    enum Outcome { allowed, refused, other_fault };
    // The step that stores: start-up at the load address or at the link
    // address, the main routine, the decoding step entered from it.
    enum Step { relocating, in_place, main_routine, decoding };
    // Stores into the state words, stack and workspace are not tracked once
    // the main routine runs: no check needs them, and they are most of the
    // decoder's stores.
    constexpr auto untracked = CacheModel::coherent;
    // An allowed store normally leaves its line dirty. One through KSEG1, 0x20000000 higher,
    // bypasses the cache and leaves it written back. RAM is 64 MiB, so its last word, 0x83FFFFFC,
    // is refused by the policy, while 0x84000000 is no RAM at all and faults otherwise.
    const struct {
        const char* what;
        uint32_t address;
        Step step;
        Outcome outcome;
        const char* says = "write policy";
        CacheModel::State line = CacheModel::dirty;
    } cases[] = {
        {"below the kernel area", kernel.begin - 4, decoding, refused, "outside the write policy during decoding"},
        {"kernel area start", kernel.begin, decoding, allowed},
        {"kernel area end", kernel.end - 4, decoding, allowed},
        {"behind the kernel area", kernel.end, decoding, refused},
        {"kernel area during start-up", kernel.begin, relocating, refused,
         "store into the kernel area during startup (relocating), which the write policy allows from the decoding step on"},
        {"kernel area from the main routine", kernel.end - 4, main_routine, refused, "kernel area during main"},
        {"just below the link address", l.image_start - 4, relocating, refused},
        {"reserved gap (relocated copy)", l.state_words.begin - 4, relocating, allowed},
        {"relocated copy in place", l.state_words.begin - 4, in_place, refused,
         "relocated copy during startup (in place)"},
        {"relocated copy from the main routine", l.state_words.begin - 4, main_routine, refused,
         "relocated copy during main"},
        {"state words by start-up", l.state_words.begin, in_place, allowed},
        {"state words", l.state_words.begin, main_routine, allowed, "", untracked},
        {"loader stack during start-up", l.loader_stack_top - 4, relocating, refused,
         "loader stack during startup (relocating)"},
        {"top of the stack", l.loader_stack_top - 4, main_routine, allowed, "", untracked},
        {"workspace end", workspace.end - 4, main_routine, allowed, "", untracked},
        {"workspace during start-up", workspace.begin, in_place, refused, "probability workspace during startup"},
        {"behind the workspace", workspace.end, main_routine, refused},
        {"workspace through KSEG1", workspace.begin + 0x20000000, decoding, allowed, "", CacheModel::written_back},
        {"kernel area through KSEG1", kernel.begin + 0x20000000, decoding, allowed, "", CacheModel::written_back},
        {"exception vectors", 0x80000180, main_routine, refused},
        {"end of RAM", 0x80000000 + (64u << 20) - 4, main_routine, refused},
        {"kuseg", 0x00100000, main_routine, refused},
        {"UART through KSEG0", 0x9E000C00, main_routine, other_fault},
        {"beyond RAM", 0x80000000 + (64u << 20), main_routine, other_fault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config run_config;
        run_config.enter_at_link = c.step != relocating;
        // The first entry word is the routine that start-up goes on to. With 0 start-up does the
        // store itself, at the load address or at the link address depending on enter_at_link.
        const uint32_t entry = c.step == main_routine ? probe->symbol("main_store")
                               : c.step == decoding   ? probe->symbol("main_then_decoding")
                                                      : 0;
        run_config.entry_words = {entry, c.address, 0x5A5A5A5A, 0};
        auto board = boot_board("store_at", run_config);
        const RunResult result = board->run();
        // Only the relocating case stores before the jump into the copy, so only there do the
        // symbols have to be moved down to the load address.
        const uint32_t moved = c.step == relocating ? link_to_load : 0;
        if (c.outcome == allowed) {
            // After an allowed store the fixture goes on to its halt loop, so reaching halt_here
            // proves that nothing faulted on the way.
            EXPECT_EQ(result.end, End::halted) << result.message;
            EXPECT_EQ(result.pc, board->symbol("halt_here") - moved);
            EXPECT_EQ(board->read32(c.address), 0x5A5A5A5Au);
            EXPECT_EQ(static_cast<int>(board->line_state(c.address)), static_cast<int>(c.line));
            continue;
        }
        // Each step has its own store instruction, and the fault must be reported on that
        // instruction and not on a later one.
        const char* store = c.step == main_routine ? "main_store" : c.step == decoding ? "decoding_store" : "the_store";
        EXPECT_EQ(result.end, End::fault);
        EXPECT_EQ(result.pc, board->symbol(store) - moved) << result.message;
        EXPECT_NE(result.message.find(hex(c.address)), std::string::npos) << result.message;
        // The other_fault cases carry the default text in says as well, but it is not what they
        // report, so it is not compared.
        if (c.outcome == refused) {
            EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
        }
    }
}

TEST(Ends, EachWayARunStopsIsToldWithItsPc) {
    const struct {
        uint32_t scenario;
        End end;
        const char* label;
        // In bytes, four to an instruction: 8 is the third instruction behind the label and 28 the
        // eighth.
        uint32_t offset;  // of the instruction from the label
        const char* message;
    } cases[] = {
        {0, End::halted, "halt_here", 0, ""},
        {1, End::fault, "reserved", 0, "reserved instruction"},
        {2, End::budget_exhausted, "counting", 0, ""},
        {3, End::fault, "misaligned", 8, "address error"},
        {4, End::fault, nullptr, 0, "execution outside the loader's code at 0x80100000"},
        {5, End::fault, "byte_store", 24, "1-byte store to 0xbe000c00"},
        {6, End::fault, "busy_store", 28, "while the transmitter is busy"},
        {7, End::fault, "other_register", 0, "store to 0xbe000c0c, a register the loader does not use"},
    };
    for (const auto& c : cases) {
        Config config;
        config.enter_at_link = true;
        // Small enough for the endless scenario 2 to run out of it quickly, and ample for the
        // others, which must end in their own way first.
        config.budget = 10000;
        config.entry_words[0] = c.scenario;
        auto board = boot_board("ends", config);
        const RunResult result = board->run();
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(result.end, c.end) << result.message;
        // Scenario 4 jumps out of the loader's code, so there is no label to name and the pc is
        // the target address itself.
        EXPECT_EQ(result.pc, c.label ? board->symbol(c.label) + c.offset : 0x80100000u);
        // An empty message is found in any text, so scenarios 0 and 2 make no demand here.
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        EXPECT_LE(board->instructions(), config.budget);
    }
}

std::unique_ptr<Board> console_board(uint32_t scenario, uint32_t busy_polls) {
    Config config;
    config.enter_at_link = true;
    // A budget for a fixture that polls: a wait that never ends is stopped and reported instead of
    // hanging the test.
    config.budget = 100000;
    config.entry_words[0] = scenario;
    config.busy_polls = busy_polls;
    return boot_board("console_faults", config);
}

TEST(Console, EachBreachOfTheProtocolFaultsWhereItHappens) {
    for (const ConsoleFault& c : console_faults) {
        SCOPED_TRACE(c.name);
        auto board = console_board(c.scenario, c.busy_polls);
        const RunResult result = board->run();
        EXPECT_EQ(result.end, End::fault) << result.message;
        // A case without fault_at is one noticed only on entering the kernel, so its pc is the
        // kernel's address.
        EXPECT_EQ(result.pc, c.fault_at ? board->symbol(c.fault_at) : 0x80001000u);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        // A fault excludes both other records: the run neither entered the kernel nor counted as a
        // halt.
        EXPECT_FALSE(result.kernel);
        EXPECT_FALSE(result.halt);
    }
}

TEST(Console, TheProtocolKeptHaltsWithTheConsoleIdle) {
    const struct {
        uint32_t scenario, busy_polls;
        const char* sent;
    } cases[] = {
        {0, 0, "ok"}, {0, 3, "ok"},
        {1, 0, "o"},  // polling 0x20 goes unseen while the UART is never busy
        {4, 0, "o"},  // so does a single read
    };
    // Scenarios 1 and 4 end well only because busy_polls is 0. A change to the busy model can turn
    // these cases into faults without any change to the fixture.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scenario << " with " << c.busy_polls << " busy polls");
        auto board = console_board(c.scenario, c.busy_polls);
        const RunResult result = board->run();
        ASSERT_EQ(result.end, End::halted) << result.message;
        EXPECT_EQ(result.pc, board->symbol("halt_here"));
        EXPECT_EQ(text(board->uart_bytes()), c.sent);
        // Asserted because the next lines read through result.halt, which is empty for a run that
        // did not halt.
        ASSERT_TRUE(result.halt);
        EXPECT_TRUE(result.halt->console_idle);
        EXPECT_EQ(result.halt->status, board->config().status) << "the fixture writes no Status";
    }
}

TEST(Call, RoutinesTakeO32ArgumentsAndReturnThroughTheTrap) {
    // No boot happens here: the image is loaded at its link address and single routines are called
    // in it, one after another on the same board.
    Board board;
    board.load_linked_image(fixtures + "/routines.link.elf");
    // O32 passes the first four arguments in registers and the rest on the stack, so six of them
    // cover both ways. Each is weighted by its position, 1 * 1 up to 6 * 6, which sums to 91. Two
    // swapped arguments would give less.
    const uint32_t args[] = {1, 2, 3, 4, 5, 6};
    RunResult result = board.call("weighted_sum", args);
    ASSERT_EQ(result.end, End::returned) << result.message;
    EXPECT_EQ(result.v0, 1u + 4 + 9 + 16 + 25 + 36);

    // The workspace serves as scratch memory for the string, as no decoder runs here.
    const uint32_t buffer = board.layout().workspace_start;
    const std::string hello = "hi\n";
    board.write(buffer, std::vector<uint8_t>(hello.begin(), hello.end() + 1));
    const uint32_t string_arg[] = {buffer};
    result = board.call("send_string", string_arg);
    ASSERT_EQ(result.end, End::returned) << result.message;
    // The three characters sent; the terminator is not counted and does not reach the UART.
    EXPECT_EQ(result.v0, 3u);
    EXPECT_EQ(text(board.uart_bytes()), hello);
    EXPECT_GT(board.phase_instructions()[static_cast<int>(Phase::console)], 0u);

    // A routine that loops on itself is recognised as halted at its own address, so call comes
    // back even though the routine does not.
    result = board.call("spin", {});
    EXPECT_EQ(result.end, End::halted);
    EXPECT_EQ(result.pc, board.symbol("spin"));
    EXPECT_THROW(board.call("no_such_routine", {}), InputError);
}

}  // namespace
}  // namespace boardsim
