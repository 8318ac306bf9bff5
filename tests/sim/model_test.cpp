// The board's pure parts: the cache-line model, the UART model, the write
// policy, the console filter, the link map reader and the layout rules taken
// from the payload.
#include <gtest/gtest.h>

#include <fstream>

#include "cache_model.h"
#include "fixture_files.h"
#include "image.h"
#include "report.h"
#include "uart.h"
#include "write_policy.h"

namespace boardsim {
namespace {

struct LineCase {
    const char* events;  // s: cached store, u: uncached store, w: 0x15, i: 0x10
    CacheModel::State expected;
};

class CacheLine : public testing::TestWithParam<LineCase> {};

TEST_P(CacheLine, FollowsEventsToState) {
    CacheModel model;
    model.reset(0x1000);
    const uint32_t address = 0x840;  // inside the third line
    for (const char* e = GetParam().events; *e; ++e) {
        switch (*e) {
        // The events hit different bytes, 0x844, 0x848, 0x840 and 0x85f, all in the line from
        // 0x840 to 0x85f, so the model has to round each address down to its line.
        case 's': model.store_cached(address + 4); break;
        case 'u': model.store_uncached(address + 8); break;
        case 'w': model.writeback_invalidate_d(address); break;
        case 'i': model.invalidate_i(address + 31); break;
        }
    }
    EXPECT_EQ(model.state(address), GetParam().expected);
    // Dirty and written back both count as stale, since the line still needs at least one cache
    // operation. The range spans the whole model, so a count of 1 also shows that no neighbouring
    // line was touched.
    EXPECT_EQ(model.stale_lines(0, 0x1000).count, GetParam().expected == CacheModel::coherent ? 0u : 1u);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase; otherwise a failure would show raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) {
    // Indexed by the enum's value, so the order has to be that of CacheModel::State.
    static const char* const states[] = {"coherent", "dirty", "written back"};
    *out << '"' << c.events << "\" to " << states[c.expected];
}

// A cached store makes the line dirty, 0x15 turns dirty into written back, and 0x10 turns written
// back into coherent. An invalidate that comes too early has no effect: in siw the i leaves the
// line dirty, and the w then ends at written back. An uncached store skips the dirty stage, but in
// su it does not hide the cached data still waiting to be written.
INSTANTIATE_TEST_SUITE_P(
    Events, CacheLine,
    testing::Values(LineCase{"", CacheModel::coherent}, LineCase{"s", CacheModel::dirty},
                    LineCase{"sw", CacheModel::written_back}, LineCase{"swi", CacheModel::coherent},
                    LineCase{"si", CacheModel::dirty},           // invalidate before the write-back
                    LineCase{"siw", CacheModel::written_back},   // ...still stale afterwards
                    LineCase{"swis", CacheModel::dirty}, LineCase{"w", CacheModel::coherent},
                    LineCase{"u", CacheModel::written_back}, LineCase{"ui", CacheModel::coherent},
                    LineCase{"su", CacheModel::dirty}),
    [](const testing::TestParamInfo<LineCase>& info) {
        return *info.param.events ? std::string("after_") + info.param.events : std::string("untouched");
    });

TEST(CacheModel, LinesAreIndependentAndFirstStaleIsFound) {
    CacheModel model;
    model.reset(0x1000);
    model.store_cached(0x21);
    model.writeback_invalidate_d(0x00);
    model.invalidate_i(0x00);
    EXPECT_EQ(model.state(0x20), CacheModel::dirty);
    EXPECT_EQ(model.stale_lines(0x00, 0x20).first, -1);
    EXPECT_EQ(model.stale_lines(0x00, 0x40).first, 0x20);
    EXPECT_EQ(model.stale_lines(0x00, 0x40).count, 1u);
    EXPECT_EQ(model.stale_lines(0x40, 0x1000).count, 0u);
}

TEST(Uart, StoreNeedsAStatusReadThatShowedEmpty) {
    // With zero busy polls the status reads empty at once, so the refusals below come from the
    // missing read, not from a busy answer. transmit returns null when the byte goes out and the
    // reason as text when it does not.
    Uart uart(0);
    EXPECT_NE(uart.transmit('a'), nullptr) << "the boot firmware's byte may still be in the transmitter";
    EXPECT_EQ(uart.read_status(), Uart::idle_status);
    // This is a sign-extended byte: bytes() keeps the low eight bits, 0x80, while words() keeps
    // the full value that was stored.
    EXPECT_EQ(uart.transmit(0xFFFFFF80), nullptr);
    EXPECT_FALSE(uart.idle());
    EXPECT_NE(uart.transmit('b'), nullptr);
    uart.read_status();
    EXPECT_TRUE(uart.idle());
    EXPECT_EQ(uart.bytes(), std::vector<uint8_t>{0x80});
    EXPECT_EQ(uart.words(), std::vector<uint32_t>{0xFFFFFF80});
}

TEST(Uart, StaysBusyForTheSetNumberOfReads) {
    Uart uart(2);
    for (int byte = 0; byte < 2; ++byte) {
        EXPECT_EQ(uart.read_status(), Uart::busy_status);
        EXPECT_EQ(uart.read_status(), Uart::busy_status);
        // A refused store must not restart the busy count, or the next read would show busy again.
        EXPECT_NE(uart.transmit('x'), nullptr);
        EXPECT_EQ(uart.read_status(), Uart::idle_status);
        // From the second byte on, two reads that show empty are needed: one ends the wait after
        // the previous byte, the other is the wait before this one.
        if (byte > 0) {
            EXPECT_EQ(uart.read_status(), Uart::idle_status);  // this byte's wait before
        }
        EXPECT_EQ(uart.transmit('x'), nullptr);
    }
    // A busy status has each bit set except transmitter_empty, so a loader that polls a different
    // bit sees it set and stores too early, which the model then refuses.
    EXPECT_EQ(Uart::busy_status & Uart::transmitter_empty, 0u);
    EXPECT_EQ(Uart::busy_status | Uart::transmitter_empty, 0xFFu) << "every other bit shows set";
}

// Scripts of the loader's accesses: b a status read that shows busy, r one
// that shows empty, s a store that goes out, x one refused as made while
// busy, m one refused for a missing wait.
TEST(Uart, ScriptsFollowTheWaitBeforeAndAfterEveryByte) {
    // Traced for rsrm: the first r allows a byte, s sends it, the second r ends its wait, and m is
    // refused because no further read came before it. The byte that was sent has left, so the
    // script still ends idle.
    const struct {
        uint32_t busy_polls;
        const char* script;
        // This concerns the bytes the loader itself sent: x alone ends idle, although the
        // firmware's byte may still be in the transmitter.
        bool idle_after;
    } cases[] = {
        {0, "", true},                // nothing sent: nothing to wait for
        {0, "x", true},               // the firmware's byte may be in the transmitter
        {0, "rs", false},             // first byte: one wait before suffices
        {0, "rsr", true},
        {0, "rsrrsr", true},
        {0, "rrrrsrrrrsr", true},     // polls beyond the needed ones are free
        {0, "rsx", false},            // two stores, no read between
        {0, "rsrm", true},            // one wait between two bytes
        {2, "bbx", true},             // still busy from reset
        {2, "bbrs", false},
        {2, "bbrsbbrm", true},        // the busy reads close no wait
        {2, "bbrsbbrrs", false},
        {2, "bbrsbx", false},
        {1, "brsbrrsbr", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.busy_polls << " busy polls, " << c.script);
        Uart uart(c.busy_polls);
        size_t sent = 0;
        for (const char* step = c.script; *step; ++step) {
            switch (*step) {
            case 'b': EXPECT_EQ(uart.read_status(), Uart::busy_status); break;
            case 'r': EXPECT_EQ(uart.read_status(), Uart::idle_status); break;
            case 's': EXPECT_EQ(uart.transmit('0' + sent++), nullptr); break;
            case 'x': EXPECT_STREQ(uart.transmit('x'), "store to the transmit register while the transmitter is busy"); break;
            case 'm': {
                const char* why = uart.transmit('m');
                ASSERT_NE(why, nullptr);
                EXPECT_NE(std::string(why).find("wait before this one is missing"), std::string::npos) << why;
                break;
            }
            }
        }
        EXPECT_EQ(uart.idle(), c.idle_after);
        EXPECT_EQ(uart.bytes().size(), sent);
    }
}

TEST(Uart, PreviousRunsBytesStillNeedTheirWaits) {
    Uart uart(0);
    uart.read_status();
    uart.transmit('a');
    uart.read_status();
    // Clearing empties the record but not the wait state: the read before it and the one after it
    // together make the two that b needs.
    uart.clear_log();
    uart.read_status();
    EXPECT_EQ(uart.transmit('b'), nullptr);
    uart.clear_log();
    EXPECT_FALSE(uart.idle()) << "clearing the log leaves the byte in the transmitter";
    uart.read_status();
    EXPECT_NE(uart.transmit('c'), nullptr) << "one read after a byte of an earlier run is not enough";
}

// A link map in miniature: a 0x1000-byte image and gap at the link address,
// state words, stack, a workspace for lc + lp = 0 and a one-page kernel.
Layout small_layout() {
    Layout l;
    l.image_start = 0x82000000;
    l.state_words = {0x82001000, 0x82001020};
    l.loader_stack_top = 0x82001420;
    l.workspace_start = l.loader_stack_top;
    l.kernel_address = 0x80001000;
    // Byte 0 holds the properties and bytes 5 to 12 the size, lowest byte first: 0x00 and 0x10
    // make 0x1000, so the kernel area runs from 0x80001000 to 0x80002000.
    const uint8_t header[13] = {0x00, 0, 0, 0, 0, 0x00, 0x10};
    l.header = parse_payload_header(header);
    return l;
}

struct Step {
    Phase phase;
    bool at_link_address;
};

TEST(WritePolicy, EachRegionIsOpenOnlyInItsSteps) {
    const Layout l = small_layout();
    using P = Phase;
    // One address per region, in the order of the expected letters.
    const uint32_t probes[] = {l.image_start, l.kernel_address, l.state_words.begin, l.loader_stack_top - 4,
                               l.workspace().end - 4, l.workspace().end};
    const struct {
        const char* moment;
        // When true, the state words, stack and workspace are open from the start, whatever the
        // phase, as no main routine has to be entered first.
        bool routine_call;
        std::vector<Step> steps;
        const char* allowed;  // copy, kernel area, state words, stack, workspace, elsewhere
    } cases[] = {
        {"start-up relocating", false, {{P::startup, false}}, "y.y..."},
        {"start-up in place", false, {{P::startup, true}}, "..y..."},
        {"console before the main routine", false, {{P::startup, true}, {P::console, true}}, "......"},
        {"main routine", false, {{P::startup, false}, {P::main, true}}, "..yyy."},
        {"header step", false, {{P::startup, false}, {P::main, true}, {P::header, true}}, "..yyy."},
        {"decoding step", false, {{P::startup, false}, {P::main, true}, {P::decoding, true}}, ".yyyy."},
        {"console after decoding", false, {{P::main, true}, {P::decoding, true}, {P::console, true}}, ".yyyy."},
        {"kernel caches", false, {{P::main, true}, {P::decoding, true}, {P::kernel_caches, true}}, ".yyyy."},
        {"decoding without the main routine", false, {{P::startup, true}, {P::decoding, true}}, ".y...."},
        {"routine call", true, {{P::console, true}}, "..yyy."},
        {"routine call in other code", true, {{P::other, true}}, "..yyy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        WritePolicy policy;
        policy.reset(l, {}, c.routine_call);
        // The steps are replayed in order because what is open depends on the past: the stack that
        // main opens stays open in a later console phase, while the relocated copy closes once
        // start-up runs in place.
        for (const Step& step : c.steps) policy.enter_block(step.phase, step.at_link_address);
        // r is at once the index of the probe, the index of the letter and the Region value, so
        // the three orders have to agree. The last probe is the workspace's end, which is
        // exclusive and so counts as elsewhere.
        for (int r = 0; r < 6; ++r) {
            const uint32_t physical = probes[r] & mips::physical_mask;
            EXPECT_EQ(policy.region_of(physical), static_cast<WritePolicy::Region>(r));
            EXPECT_EQ(!policy.refusal(physical), c.allowed[r] == 'y')
                << WritePolicy::region_name(static_cast<WritePolicy::Region>(r)) << ": "
                << policy.refusal(physical).value_or("allowed");
        }
    }
}

TEST(WritePolicy, RefusalNamesTheRegionThePhaseAndWhenItOpens) {
    const Layout l = small_layout();
    WritePolicy policy;
    policy.reset(l, {{0x80400000, 0x80400100}}, false);
    policy.enter_block(Phase::startup, false);
    EXPECT_EQ(policy.refusal(l.kernel_address & mips::physical_mask),
              "store into the kernel area during startup (relocating), which the write policy allows from the "
              "decoding step on");
    EXPECT_FALSE(policy.refusal(0x00400000)) << "test buffers are always open";
    policy.enter_block(Phase::startup, true);
    EXPECT_EQ(policy.refusal(l.image_start & mips::physical_mask),
              "store into the relocated copy during startup (in place), which the write policy allows only to "
              "start-up on the relocation path");
    policy.enter_block(Phase::header, true);
    EXPECT_EQ(policy.refusal(l.loader_stack_top & mips::physical_mask),
              "store into the probability workspace during header, which the write policy allows from the main "
              "routine on");
    EXPECT_EQ(policy.refusal(0x180), "store outside the write policy during header");
}

TEST(WritePolicy, RegionsOpenForGoodAsTheBootGoesOn) {
    const Layout l = small_layout();
    WritePolicy policy;
    const AddressRange buffer{0x80400000, 0x80400100};
    policy.reset(l, {buffer}, false);
    const AddressRange physical_buffer{0x00400000, 0x00400100};
    EXPECT_EQ(policy.open_for_good(), std::vector<AddressRange>{physical_buffer});
    // enter_block returns true when it opens a region for good. Relocating opens the copy for a
    // while only, so this gives false.
    EXPECT_FALSE(policy.enter_block(Phase::startup, false));
    EXPECT_FALSE(policy.enter_block(Phase::console, true));
    EXPECT_TRUE(policy.enter_block(Phase::main, true));
    EXPECT_FALSE(policy.enter_block(Phase::main, true)) << "opens once";
    const AddressRange state{0x02001000, 0x02001020}, stack{0x02001020, 0x02001420},
        workspace{0x02001420, 0x02001420 + 4 * (1846 + 768)};
    EXPECT_EQ(policy.open_for_good(), (std::vector<AddressRange>{physical_buffer, state, stack, workspace}));
    EXPECT_TRUE(policy.enter_block(Phase::decoding, true));
    // The kernel area is the last to open but takes the second place: the buffer comes first, and
    // the regions follow in their fixed order, not in the order of opening.
    EXPECT_EQ(policy.open_for_good().size(), 5u);
    EXPECT_EQ(policy.open_for_good()[1], (AddressRange{0x00001000, 0x00002000}));
}

TEST(TerminalText, DropsOnlyTheCarriageReturnAfterALineFeed) {
    const struct {
        // What counts is the byte just before on the wire: after a line feed and two returns the
        // second return stays, because its neighbour is a return, even though that one was
        // dropped.
        std::vector<uint8_t> wire;
        std::string shown;
    } cases[] = {
        {{'a', '\n', '\r', 'b'}, "a\nb"},
        {{'\r', '\n', '\r'}, "\r\n"},
        {{'\n', '\r', '\n', '\r'}, "\n\n"},
        {{'\n', '\r', '\r'}, "\n\r"},
        {{'\n', 'x', '\r'}, "\nx\r"},
        {{0x00, 0x80}, std::string("\0\x80", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_text(c.wire), c.shown);
}

// The unnamed stream closes before the return, so the file is complete. Writing to the same name
// replaces it, which the loop over bad lines needs.
std::filesystem::path write_temp(const std::string& name, const std::string& text) {
    const auto path = temp_file(name);
    std::ofstream(path) << text;
    return path;
}

TEST(LinkMap, ReadsSymbolsAndNamesTheBadLine) {
    const Symbols symbols = read_map(write_temp("sim_good.map", "__image_start 0x82000000\nstartup 0x82000000\n"));
    EXPECT_EQ(symbols.at("__image_start"), 0x82000000u);
    for (const char* bad : {"__image_start 82000000\n", "__image_start\n", " 0x1\n", "x 0x1y\n", "x 0x100000000\n"}) {
        try {
            read_map(write_temp("sim_bad.map", std::string("a 0x1\n") + bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const InputError& error) {
            // temp_file puts the process number and an underscore before the name, so the match
            // starts at the underscore.
            EXPECT_NE(std::string(error.what()).find("_sim_bad.map:2:"), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(read_map("/nonexistent/loader.map"), InputError);
    EXPECT_EQ(default_map_path("build/loader.elf"), "build/loader.map");
}

TEST(PayloadHeader, PropertiesAndLittleEndianSize) {
    // 0x6D is 109 = (2 * 5 + 2) * 9 + 1, which gives pb 2, lp 2 and lc 1. The size starts at byte
    // 5, and 0xAA as its fifth byte shows that more than 32 bits are read.
    const uint8_t reference[13] = {0x6D, 0, 0, 0x20, 0, 0x32, 0x2E, 0x9C, 0, 0xAA, 0, 0, 0};
    const PayloadHeader h = parse_payload_header(reference);
    EXPECT_TRUE(h.properties_valid);
    EXPECT_EQ(h.lc, 1u);
    EXPECT_EQ(h.lp, 2u);
    EXPECT_EQ(h.pb, 2u);
    EXPECT_EQ(h.stated_size, 0xAA009C2E32ull);
    // 225 = 9 * 5 * 5 is the first value past the valid ones, as lc stays below 9 and lp and pb
    // below 5.
    uint8_t refused[13] = {225};
    EXPECT_FALSE(parse_payload_header(refused).properties_valid);
}

TEST(Layout, WorkspaceAndKernelAreaFollowTheHeader) {
    Layout layout;
    layout.image_start = 0x82000000;
    layout.kernel_address = 0x80001000;
    layout.workspace_start = 0x825D8760;
    // The workspace takes 4 * (1846 + (768 << (lc + lp))) bytes: a sum of 3 gives 4 * 7990 =
    // 31960, a sum of 12 gives 4 * 3147574 = 12590296. The kernel area ends at its start plus the
    // size: 0x80001000 + 0x9C2E32 = 0x809C3E32 for the first row.
    const struct {
        uint8_t properties;
        uint64_t size;
        uint32_t workspace_bytes;
        uint32_t kernel_end;
    } cases[] = {
        {0x6D, 10235442, 31960, 0x809C3E32},              // reference payload: lc 1, lp 2
        {0x00, 1, 10456, 0x80001001},                     // lc + lp = 0
        {8 + 9 * 4, 0x01FFF000, 12590296, 0x82000000},    // lc 8, lp 4; largest kernel
        {0x5D, 0xFFFFFFFF, 31960, 0x82000000},            // clamped to the link address
        {0x5D, 0x100000010, 31960, 0x80001010},           // only the low 32 bits count
        {225, 16, 0, 0x80001010},                         // refused: the loader halts first
    };
    for (const auto& c : cases) {
        uint8_t header[13] = {c.properties};
        for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<uint8_t>(c.size >> (8 * i));
        layout.header = parse_payload_header(header);
        EXPECT_EQ(layout.workspace().size(), c.workspace_bytes) << int(c.properties);
        EXPECT_EQ(layout.kernel_area().begin, 0x80001000u);
        EXPECT_EQ(layout.kernel_area().end, c.kernel_end) << c.size;
    }
}

}  // namespace
}  // namespace boardsim
