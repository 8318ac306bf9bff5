// console_write and uart_send_byte against the recording UART fake.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "console.h"
#include "console_cases.h"
#include "fake_platform.h"
#include "hw.h"
#include "low_memory.h"
#include "test_text.h"

namespace {

using console_cases::ChunkCase;
using fake_platform::Access;

class ChunkTable : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkTable, PutsTheChunkOnTheWire) {
    const ChunkCase& row = GetParam();
    LowMemory memory;
    // An exact heap copy, so that a read past the chunk trips ASan; a count of
    // 0 or less gets an unreadable address, so that any read at all faults.
    const std::vector<char> chunk(row.chunk.data, row.chunk.data + row.chunk.size);
    // Rows with a count of 0 or less carry an empty chunk, so nothing is lost by passing another
    // address for them.
    const char* chars = row.count <= 0 ? memory.unreadable() : chunk.data();
    const std::string wire = text_of(row.wire);
    SCOPED_TRACE("chunk " + escaped(text_of(row.chunk)) + " count " + std::to_string(row.count));

    // The context word has no effect; slow transmitters only add polls.
    for (uint32_t context : {0u, 1u, 0xFFFFFFFFu}) {
        for (int busy_polls : {0, 3}) {
            SCOPED_TRACE("context " + std::to_string(context) + ", busy polls " +
                         std::to_string(busy_polls));
            // Reset for each combination, so that the wire and the stored words belong to this one
            // call.
            fake_platform::reset(busy_polls);
            console_write(context, chars, row.count);
            EXPECT_EQ(escaped(fake_platform::wire()), escaped(wire));
            // The wire holds bytes, while this checks the full 32-bit words stored: the character
            // 0x80 must arrive as 0xFFFFFF80.
            EXPECT_EQ(fake_platform::thr_words(), sign_extended_words(wire));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ChunkTable, testing::ValuesIn(console_cases::chunk_cases),
                         [](const testing::TestParamInfo<ChunkCase>& info) {
                             return row_name(info.index, text_of(info.param.chunk));
                         });

TEST(ConsoleWrite, SendsEveryByteValueOnceAndSignExtended) {
    std::string all_bytes;
    for (int value = 0; value < 256; ++value) all_bytes.push_back(static_cast<char>(value));
    const std::vector<char> chunk(all_bytes.begin(), all_bytes.end());

    fake_platform::reset(1);
    console_write(0, chunk.data(), static_cast<int32_t>(chunk.size()));

    // The NUL at the front is expected on the wire. A NUL is dropped when it is a chunk of its own
    // with count 1, as the table's rows show, but not inside a longer chunk.
    const std::string wire = with_carriage_returns(all_bytes);
    EXPECT_EQ(fake_platform::wire(), wire);
    EXPECT_EQ(fake_platform::thr_words(), sign_extended_words(wire));
    EXPECT_EQ(fake_platform::thr_words().at(0x80 + 1), 0xFFFFFF80u);  // behind 0x0A's CR
}

// The log entry expected for one poll of the line status register that returned status.
Access lsr_read(uint32_t status) {
    return {Access::Kind::read, hw::uart::lsr.address, status};
}

// Zero times gives an empty list, which the cases without busy polls rely on.
std::vector<Access> repeated(const Access& access, int times) {
    return std::vector<Access>(static_cast<size_t>(times), access);
}

void append(std::vector<Access>& log, const std::vector<Access>& more) {
    log.insert(log.end(), more.begin(), more.end());
}

// How many polls find the transmitter busy before the store and after it; the ready poll that ends
// each wait is not counted.
struct WaitCase {
    int busy_before;
    int busy_after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WaitCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const WaitCase& waits, std::ostream* out) {
    *out << waits.busy_before << " busy before, " << waits.busy_after << " after";
}

class UartWaits : public testing::TestWithParam<WaitCase> {};

// Bit 0x40 alone decides: 0xBF (every other bit) keeps it polling, a bare
// 0x40 lets it go, both before and after the one store.
TEST_P(UartWaits, PollsForTransmitterEmptyBeforeAndAfterTheStore) {
    const WaitCase waits = GetParam();
    fake_platform::reset();
    // One status per expected poll, in order. For 3 busy before and 5 after, the script is three
    // 0xBF, 0x40, five 0xBF, 0x40: ten reads around a single store.
    std::vector<uint32_t> script(static_cast<size_t>(waits.busy_before), 0xBF);
    script.push_back(0x40);
    script.insert(script.end(), static_cast<size_t>(waits.busy_after), 0xBF);
    script.push_back(0x40);
    fake_platform::script_line_status(script);

    uart_send_byte(0x51);

    std::vector<Access> expected = repeated(lsr_read(0xBF), waits.busy_before);
    expected.push_back(lsr_read(0x40));
    expected.push_back({Access::Kind::write, hw::uart::thr.address, 0x51});
    append(expected, repeated(lsr_read(0xBF), waits.busy_after));
    expected.push_back(lsr_read(0x40));
    // Comparing the whole log fixes the order as well as the number of accesses, so a store that
    // came too early or a surplus poll fails here.
    EXPECT_EQ(fake_platform::accesses(), expected);
    EXPECT_EQ(fake_platform::scripted_line_status_left(), 0u);
    fake_platform::expect_idle();
}

// The 1000-poll case fails if a wait gives up after fewer polls; the zero case checks that each
// wait still reads the status once.
INSTANTIATE_TEST_SUITE_P(Busy, UartWaits,
                         testing::Values(WaitCase{0, 0}, WaitCase{1, 0}, WaitCase{0, 1},
                                         WaitCase{3, 5}, WaitCase{1000, 1000}),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             // Test names may hold letters, digits and underscores, so the counts
                             // are joined without spaces or dashes.
                             return "busy_" + std::to_string(info.param.busy_before) + "_before_" +
                                    std::to_string(info.param.busy_after) + "_after";
                         });

// uart_send_byte must not mask its argument: the register receives all 32 bits, while the wire
// carries the low byte, 0x80.
TEST(UartSendByte, StoresTheWholeWordOnce) {
    fake_platform::reset();
    uart_send_byte(0xFFFFFF80u);
    EXPECT_EQ(fake_platform::thr_words(), std::vector<uint32_t>{0xFFFFFF80u});
    EXPECT_EQ(fake_platform::wire(), "\x80");
}

// A line feed and its carriage return are two sends, each with both waits.
TEST(ConsoleWrite, LineFeedAndCarriageReturnEachGetTheirOwnWaits) {
    const int busy_polls = 2;
    fake_platform::reset(busy_polls);
    console_write(0, "\n", 1);

    std::vector<Access> expected;
    for (uint32_t word : {0x0Au, 0x0Du}) {
        // The transmitter starts out ready, so the opening wait is one read; the store then makes
        // it busy for two polls. The carriage return repeats the ready read although the line
        // feed's closing wait has just seen one, which gives ten accesses in all.
        expected.push_back(lsr_read(fake_platform::ready_status));
        expected.push_back({Access::Kind::write, hw::uart::thr.address, word});
        append(expected, repeated(lsr_read(fake_platform::busy_status), busy_polls));
        expected.push_back(lsr_read(fake_platform::ready_status));
    }
    EXPECT_EQ(fake_platform::accesses(), expected);
}

// The protocol checks above rest on the fake noticing a breach.
TEST(FakeUart, ReportsEveryProtocolBreach) {
    // EXPECT_NONFATAL_FAILURE passes if its statement raises exactly one non-fatal failure
    // containing the given text. The statement cannot use local variables of the test. The resets
    // keep one breach from affecting the next check.
    fake_platform::reset();
    EXPECT_NONFATAL_FAILURE(hw::write32(hw::uart::thr, 'a'), "ready line-status read");

    fake_platform::reset();
    hw::read32(hw::uart::lsr);
    // The first store after a reset needs a single ready read before it. Later ones need two, one
    // closing the previous send and one opening the next.
    hw::write32(hw::uart::thr, 'a');
    EXPECT_NONFATAL_FAILURE(fake_platform::expect_idle(), "not followed");
    hw::read32(hw::uart::lsr);  // one wait only: the closing or the opening one
    EXPECT_NONFATAL_FAILURE(hw::write32(hw::uart::thr, 'b'), "2 needed");

    fake_platform::reset();
    // Accesses to the wrong register are breaches in both directions: a read from anything but the
    // line status, and a write to anything but the holding register.
    EXPECT_NONFATAL_FAILURE(hw::read32(hw::Reg32{hw::uart::base + 0x08}), "only the line status");
    EXPECT_NONFATAL_FAILURE(hw::write32(hw::uart::lsr, 0), "only the transmit holding");
}

}  // namespace
