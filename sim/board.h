// The MT7621 board as the loader meets it, on the Unicorn emulator: a MIPS32r2
// core (24KEc), RAM from physical 0, the console UART, the boot firmware's
// entry and the kernel's side of the handoff, with a model of the caches and
// a write policy taken from the image's link map.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache_model.h"
#include "event_log.h"
#include "image.h"

namespace boardsim {

struct RamFill {
    enum Kind { zero, byte, random } kind = zero;
    uint8_t value = 0;  // for byte
    uint64_t seed = 1;  // for random
};

struct Config {
    uint32_t ram_size = 64u << 20;
    RamFill fill;
    std::array<uint32_t, 4> entry_words = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    uint32_t status = 0x00400004;  // BEV and ERL, as the core comes out of reset
    bool enter_at_link = false;    // copy the segment to the link address and enter there
    bool run_kernel = false;       // after the handoff, keep running the kernel
    uint64_t budget = 4'000'000'000;
    uint32_t busy_polls = 0;
    bool cache_model = true;
    bool write_policy = true;
};

enum class End { kernel_entered, halted, fault, budget_exhausted, returned, stopped };
const char* end_name(End end);

// The core as the kernel receives it, recorded only after a correct handoff:
// kernel area coherent (when the cache model is on) and console idle.
struct KernelEntry {
    uint32_t pc;
    std::array<uint32_t, 4> a;
    uint32_t sp;
    // Coprocessor 0 as the loader last wrote it (Count and Compare are not
    // emulated; Status as written, before the core's read-only bits apply).
    uint32_t status, cause, count, compare;
};

// The machine as the loader leaves it in its halt loop.
struct HaltState {
    uint32_t status;    // as the loader last wrote it (the firmware's if never)
    bool console_idle;  // the last UART byte was seen to leave the transmitter
};

struct RunResult {
    End end = End::fault;
    uint32_t pc = 0;      // halt loop, fault, kernel entry or return address
    std::string message;  // what went wrong, for faults
    std::optional<KernelEntry> kernel;
    std::optional<HaltState> halt;
    uint32_t v0 = 0, v1 = 0;  // for routine calls
    double seconds = 0;
};

class Board {
public:
    explicit Board(Config config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // A boot image (segment at the load address) and its link map file.
    void load_boot_image(const std::filesystem::path& elf, const std::filesystem::path& map);
    // The link-address ELF with its full symbol table, for routine calls.
    void load_linked_image(const std::filesystem::path& elf);

    // Enters the loaded image as the boot firmware does and runs to an end.
    RunResult run();
    // The same, stopping before the first instruction fetched at address
    // (End::stopped), so a test can see the machine as that code finds it.
    RunResult run_until(uint32_t address);
    // Calls one routine by symbol with o32 arguments: a0-a3, further words
    // on the stack above the 16-byte save area, return to a trap address.
    RunResult call(std::string_view symbol, std::span<const uint32_t> args);

    // Stores by the loader into this range are allowed too (test buffers).
    void allow_writes(AddressRange range);
    // Every console byte as it is sent.
    void on_console_byte(std::function<void(uint8_t)> sink);

    uint32_t reg(int number) const;
    void set_reg(int number, uint32_t value);
    std::vector<uint8_t> read(uint32_t address, uint32_t size) const;
    uint32_t read32(uint32_t address) const;
    void write(uint32_t address, std::span<const uint8_t> bytes);

    // The modelled state of the cache line that holds address.
    CacheModel::State line_state(uint32_t address) const;

    const Layout& layout() const;
    uint32_t symbol(std::string_view name) const;
    const Config& config() const;

    // Logs of the last run or call.
    const std::vector<uint8_t>& uart_bytes() const;
    const std::vector<uint32_t>& uart_words() const;
    const EventLog& events() const;
    // Cache operations other than 0x15/0x10 on KSEG0, or on uncached addresses.
    std::vector<Logged<CacheOperation>> unexpected_cache_ops() const;
    const std::array<uint64_t, phase_count>& phase_instructions() const;
    uint64_t instructions() const;

    static constexpr uint32_t trap_address = 0x80000F00;  // return address of routine calls

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace boardsim
