// The demo kernel on its own, on the Unicorn emulator with the simulator's
// UART model: entered at its first byte with a0-a3 and a stack pointer that
// points nowhere, it must print its line (registers, then the CRC-32 of its
// image as zlib computes it), never store to a busy transmitter, wait for
// its last byte to leave, and then spin on a branch to itself.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "uart.h"

namespace {

constexpr uint32_t kernel_address = 0x80001000;
constexpr uint32_t kernel_physical = 0x00001000;
constexpr uint32_t ram_size = 1u << 20;
constexpr uint32_t uart_page_physical = 0x1E000000;  // the UART at KSEG1 0xBE000C00
constexpr uint32_t uart_page_offset = 0xC00;
constexpr uint32_t branch_to_self = 0x1000FFFF;  // b .
constexpr uint64_t instruction_budget = 5'000'000;

std::vector<uint8_t> demo_image() {
    std::ifstream in(QUARNEL_BUILD_DIR "/payload/demo_kernel.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Console {
    boardsim::Uart uart;
    bool overrun = false;
};

uint64_t uart_read(uc_engine*, uint64_t offset, unsigned, void* user) {
    auto* console = static_cast<Console*>(user);
    return offset == uart_page_offset + boardsim::Uart::lsr_offset ? console->uart.read_status() : 0;
}

void uart_write(uc_engine*, uint64_t offset, unsigned, uint64_t value, void* user) {
    auto* console = static_cast<Console*>(user);
    if (offset == uart_page_offset + boardsim::Uart::thr_offset &&
        console->uart.transmit(static_cast<uint32_t>(value)) != nullptr)
        console->overrun = true;
}

struct Entry {
    const char* name;
    std::array<uint32_t, 4> a;
    uint32_t busy_polls;
};

class DemoKernel : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override {
        image_ = demo_image();
        ASSERT_FALSE(image_.empty()) << "no demo kernel in " QUARNEL_BUILD_DIR "/payload";
        console_ = std::make_unique<Console>(Console{boardsim::Uart(GetParam().busy_polls)});
        ASSERT_EQ(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_),
                  UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc_, 0, ram_size, UC_PROT_ALL), UC_ERR_OK);
        ASSERT_EQ(uc_mmio_map(uc_, uart_page_physical, 0x1000, uart_read, console_.get(), uart_write,
                              console_.get()),
                  UC_ERR_OK);
        ASSERT_EQ(uc_mem_write(uc_, kernel_physical, image_.data(), image_.size()), UC_ERR_OK);
    }

    void TearDown() override {
        if (uc_ != nullptr) uc_close(uc_);
    }

    uint32_t reg(int id) {
        uint32_t value = 0;
        uc_reg_read(uc_, id, &value);
        return value;
    }

    uint32_t word_at(uint32_t address) {
        uint32_t value = 0;
        uc_mem_read(uc_, address - kernel_address + kernel_physical, &value, sizeof value);
        return value;
    }

    std::vector<uint8_t> image_;
    std::unique_ptr<Console> console_;
    uc_engine* uc_ = nullptr;
};

TEST_P(DemoKernel, PrintsEntryRegistersAndItsCrcThenSpins) {
    const Entry& entry = GetParam();
    const int argument_registers[] = {UC_MIPS_REG_A0, UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3};
    for (int i = 0; i < 4; ++i) uc_reg_write(uc_, argument_registers[i], &entry.a[i]);
    const uint32_t nowhere = 0xDEADBEE0;  // a kernel that used the loader's stack would fault
    uc_reg_write(uc_, UC_MIPS_REG_SP, &nowhere);

    ASSERT_EQ(uc_emu_start(uc_, kernel_address, 0, 0, instruction_budget), UC_ERR_OK);

    const auto crc = static_cast<uint32_t>(crc32(0, image_.data(), static_cast<uInt>(image_.size())));
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "demo kernel: a0=%08x a1=%08x a2=%08x a3=%08x crc32=%08x\n\r", entry.a[0], entry.a[1],
                  entry.a[2], entry.a[3], crc);
    const auto& bytes = console_->uart.bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    EXPECT_FALSE(console_->overrun) << "stored to the UART before it showed the transmitter empty";
    EXPECT_TRUE(console_->uart.idle()) << "did not wait for the last byte to leave";

    // Long after its line it is still on its branch to itself (or that
    // branch's delay slot), and has printed nothing more.
    const uint32_t pc = reg(UC_MIPS_REG_PC);
    const uint32_t loop = word_at(pc) == branch_to_self ? pc : pc - 4;
    EXPECT_EQ(word_at(loop), branch_to_self) << std::hex << pc;
}

void PrintTo(const Entry& e, std::ostream* out) {
    char text[64];
    std::snprintf(text, sizeof text, "a0-a3 %08x %08x %08x %08x, %u busy polls", e.a[0], e.a[1], e.a[2], e.a[3],
                  e.busy_polls);
    *out << text;
}

INSTANTIATE_TEST_SUITE_P(
    EntryWords, DemoKernel,
    ::testing::Values(Entry{"every_hex_digit", {0x00000001, 0x89abcdef, 0x01234567, 0xfedcba98}, 0},
                      Entry{"all_zero_busy_uart", {0, 0, 0, 0}, 3},
                      Entry{"all_ones_and_addresses", {0xffffffff, 0x80001000, 0x0000000a, 0xa0000000}, 1}),
    [](const ::testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

}  // namespace
