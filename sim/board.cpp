/*
 * Runs a loader image on an emulated MIPS board and reports how the run ended. Loading puts the
 * segments in RAM, derives the layout and hooks the instructions worth watching; a run resets its
 * own state, starts the emulator and leaves the checking to callbacks. The block callback sets
 * block_start and block_size, from which the memory callbacks work out the PC of an access. The
 * first end recorded stands until the run goes on into the kernel. An image must be loaded before
 * a run, and RAM and cache-line states carry over from one run to the next.
 */
#include "board.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>

#include "cache_model.h"
#include "mips.h"
#include "uart.h"
#include "write_policy.h"

namespace boardsim {
namespace {

// Masking off the segment bits gives the physical address, so 0x82000000 (cached) and 0xA2000000
// (uncached) both name physical 0x02000000.
constexpr uint32_t kseg0 = 0x80000000;
constexpr uint32_t kseg1 = 0xA0000000;
constexpr uint32_t uart_base = 0xBE000C00;
constexpr uint32_t uart_page = 0xBE000000;
constexpr uint32_t uart_physical_page = uart_page & mips::physical_mask;
// Passed to the emulator as its end address, so that a run ends through uc_emu_stop or an emulator
// error.
constexpr uint64_t never_reached = 1;  // odd, so no fetch ever gets there
constexpr char unconfirmed_byte[] = "with the last console byte not seen to leave the transmitter (no status read "
                                    "showed it empty after the last store)";

// QEMU's MIPS exception numbers, as Unicorn reports them.
std::string exception_name(uint32_t number) {
    switch (number) {
    case 12: return "address error on load or fetch";
    case 13: return "address error on store";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 25: case 26: return "TLB miss on load or fetch";
    case 27: return "TLB miss on store";
    case 15: return "bus error on fetch";
    case 28: return "bus error on data";
    default: return "exception " + std::to_string(number);
    }
}

// munmap needs the length of the mapping, so the deleter carries it beside the pointer.
struct RamDeleter {
    uint32_t size;
    void operator()(uint8_t* ram) const { munmap(ram, size); }
};

}  // namespace

// Gives string literals, so the caller has nothing to free.
const char* end_name(End end) {
    switch (end) {
    case End::kernel_entered: return "kernel entered";
    case End::halted: return "halted";
    case End::fault: return "fault";
    case End::budget_exhausted: return "budget exhausted";
    case End::returned: return "returned";
    case End::stopped: return "stopped";
    }
    return "?";
}

// A code address with an instruction the board watches (from the code scan).
struct WatchedInstruction {
    // watched_hook receives this record as its user data and finds the board through this pointer.
    Board::Impl* impl;
    uint32_t address;
    // Kept from the scan and decoded again in on_watched. With restores_status set it is the mfc0
    // before address, not the instruction at address.
    uint32_t word;
    bool in_loaded_copy;  // dead once the loader runs at its link address
    bool restores_status;  // the instruction after an mfc0 of Status
};

// The emulator holds this object's address as user data, so it must not move while uc is open.
struct Board::Impl {
    Config config;
    uc_engine* uc = nullptr;
    std::unique_ptr<uint8_t, RamDeleter> ram;
    bool loaded = false;
    bool boot_image = false;  // segment at the load address (else linked at the link address)
    uint32_t entry = 0;
    Layout layout;
    Symbols symbols;
    std::vector<AddressRange> extra_allowed;  // link addresses, from allow_writes
    WritePolicy policy;
    // A deque, because emplace_back leaves references to its existing elements valid: every hook
    // set by watch points at its own element.
    std::deque<WatchedInstruction> watched;
    std::vector<uc_hook> store_hooks;
    std::function<void(uint8_t)> console_sink;

    CacheModel cache;
    Uart uart;
    // Indexed by the offset from layout.image_start divided by 4. The copy at the load address
    // uses the same offsets, so one table serves both.
    std::vector<uint8_t> code_phase;  // per code word

    // Run state.
    bool stopped = false;
    RunResult result;
    // In the loader's memory map the load address and the kernel address are the same, 0x80001000.
    // This flag decides whether a block there is start-up code or the kernel.
    bool armed = false;  // the loader has run at its link address
    // Set when execute goes on into the kernel; a run that ends at the kernel's entry leaves it
    // false.
    bool kernel_entered = false;
    static constexpr uint32_t no_stop = 0xFFFFFFFF;  // never a block's address
    uint32_t stop_at = no_stop;
    uint32_t rehook_at = no_stop;  // paused before this block to change the store hooks
    // What the installed hooks leave out; on_block compares it with a fresh unhooked_ranges() to
    // see whether they must change.
    std::vector<AddressRange> unhooked;  // physical: stores there reach no callback
    bool calling = false;
    bool policy_on = true;
    uint32_t block_start = 0, block_size = 0;
    uint32_t last_access = 0;
    int same_address_accesses = 0;
    // The register that an mfc0 of Status is about to load, until the next instruction puts the
    // tracked value there. 0 means none, which is unambiguous because the scan leaves out an mfc0
    // into register 0.
    int pending_status_register = 0;
    // The board's own copies, changed by watched mtc0 instructions. count and compare hold the
    // last value written; they do not tick.
    uint32_t status = 0, cause = 0, count = 0, compare = 0;
    uint64_t instruction_count = 0;
    std::array<uint64_t, phase_count> phase_counts{};
    uint64_t block_base = 0;  // instructions executed before the current block
    int current_phase = -1;   // of the last block run; -1 before the first
    uint32_t main_routine = no_stop;  // decompress_and_boot
    EventLog events;

    explicit Impl(Config c) : config(c), uart(c.busy_polls) {}
    ~Impl() {
        // A destructor's body runs before the members are destroyed, so the emulator closes while
        // the RAM it maps still exists.
        if (uc) uc_close(uc);
    }

    // number is the MIPS register number: 2 and 3 are v0 and v1, 4 to 7 are a0-a3, 29 is sp and 31
    // is ra.
    uint32_t reg(int number) const {
        uint32_t value = 0;
        uc_reg_read(uc, UC_MIPS_REG_0 + number, &value);
        return value;
    }
    void set_reg(int number, uint32_t value) { uc_reg_write(uc, UC_MIPS_REG_0 + number, &value); }

    // RAM byte at a KSEG0/KSEG1 address, or null outside RAM.
    uint8_t* at(uint32_t address) const {
        // One unsigned comparison tests both ends: 0x7FFFFFFF wraps to 0xFFFFFFFF and 0xC0000000
        // gives 0x40000000, so 0x80000000-0xBFFFFFFF passes and the rest is refused.
        if (address - kseg0 >= 0x40000000) return nullptr;
        const uint32_t physical = address & mips::physical_mask;
        return physical < config.ram_size ? ram.get() + physical : nullptr;
    }
    // Gives 0, the encoding of a nop, when the four bytes do not all lie in RAM, so callers can
    // decode the result without a test of their own.
    uint32_t word_at(uint32_t address) const {
        uint32_t word = 0;
        if (const uint8_t* p = at(address); p && (address & mips::physical_mask) + 4 <= config.ram_size) {
            std::memcpy(&word, p, 4);
        }
        return word;
    }

    void stop(End end, uint32_t pc, std::string message = {}) {
        // The first end wins: a fault found while the emulator is winding down must not replace
        // the reason already recorded.
        if (stopped) return;
        stopped = true;
        result.end = end;
        result.pc = pc;
        result.message = std::move(message);
        uc_emu_stop(uc);
    }
    void fault(uint32_t pc, std::string message) { stop(End::fault, pc, std::move(message)); }

    // The PC of the load or store in the current block that matches; the
    // emulator only knows the block's start when a memory hook fires.
    // The nth match when several accesses of the block reach one address.
    uint32_t locate(const std::function<bool(const mips::Access&)>& matches, int nth = 1) const {
        for (uint32_t pc = block_start; pc - block_start < block_size; pc += 4) {
            if (auto access = mips::decode_access(word_at(pc))) {
                // The instruction holds just a base register and an offset; the address exists
                // once the register's present value is added.
                access->address = reg(access->base) + access->offset;
                if (matches(*access) && --nth == 0) return pc;
            }
        }
        // Without a match the block's start is the nearest address known.
        return block_start;
    }
    // Counts the block's consecutive accesses to one address, so that a fault
    // on the second of two stores names the second.
    void note_access(uint32_t physical) {
        // on_block zeroes the count, so an access that repeats the last address of an earlier
        // block starts again at 1.
        same_address_accesses = physical == last_access && same_address_accesses > 0 ? same_address_accesses + 1 : 1;
        last_access = physical;
    }
    uint32_t locate_access(uint32_t physical, int size, bool store) const {
        return locate([&](const mips::Access& a) {
            // XOR leaves the bits in which the addresses differ, and the mask drops the segment
            // bits and the low two. So 0xBE000C14 matches physical 0x1E000C14, and addresses
            // within one word compare equal.
            return a.store == store && a.size == size && ((a.address ^ physical) & mips::physical_mask & ~3u) == 0;
        }, same_address_accesses);
    }
    uint32_t locate_store(uint32_t physical, int size) const { return locate_access(physical, size, true); }
    uint32_t locate_load(uint32_t physical, int size) const { return locate_access(physical, size, false); }

    // Copies straight into host memory, so neither the write policy nor the cache model sees these
    // bytes arrive.
    void place(uint32_t address, std::span<const uint8_t> bytes) {
        const uint32_t physical = address & mips::physical_mask;
        // The start is tested before the length so that ram_size - physical cannot wrap. Bytes
        // that end exactly at the end of RAM are accepted.
        if (address - kseg0 >= 0x40000000 || physical > config.ram_size ||
            bytes.size() > config.ram_size - physical) {
            throw InputError("segment " + hex(address) + "-" + hex(address + uint32_t(bytes.size()) - 1) +
                             " lies outside the board's " + std::to_string(config.ram_size >> 20) + " MiB of RAM");
        }
        // memmove: entering at the link address places RAM into RAM.
        if (!bytes.empty()) std::memmove(ram.get() + physical, bytes.data(), bytes.size());
    }

    void open_board();
    void finish_load(const ElfImage& elf);
    void scan_code(const uint8_t* code);
    void watch(uint32_t address, uint32_t word, bool in_loaded_copy, bool restores_status);
    std::vector<AddressRange> unhooked_ranges() const;
    void install_store_hooks();
    void prepare_run();
    RunResult execute(uint32_t start);
    void enter_kernel(uint32_t pc);
    void halt(uint32_t pc);

    void on_block(uint32_t address, uint32_t size);
    int phase_outside_code(uint32_t address, uint32_t previous_block_end);
    void check_fetch(uint32_t address, uint32_t size);
    void on_watched(const WatchedInstruction& w);
    void on_store(uint32_t address, int size);

    // The event at pc, an instruction of the current block.
    void record(uint32_t pc, EventDetail detail) {
        // Instructions are 4 bytes long: in a block at 0x82000100 with block_base 50, the pc
        // 0x8200010C gets index 53.
        events.record(block_base + (pc - block_start) / 4, pc, detail);
    }
    // Returns the PC of the access, for a fault that names it.
    uint32_t record_uart(uint32_t address, unsigned size, bool store, uint32_t value) {
        const uint32_t pc = locate_access(address & mips::physical_mask, static_cast<int>(size), store);
        record(pc, UartAccess{value, static_cast<uint16_t>(address - uart_base), static_cast<uint8_t>(size), store});
        return pc;
    }
    // A block that starts the main routine or the kernel was entered by the
    // jump that ends the block before it (QEMU ends a block after a jump's
    // delay slot).
    template <class Into>
    void record_jump(uint32_t target, uint32_t previous_block_end) {
        // Steps back over the delay slot and the jump, 4 bytes each: a block that ends at
        // 0x82000200 has its jump at 0x820001F8.
        const uint32_t jump = previous_block_end - 8;
        // The count does not include the new block yet, so its last two instructions are the jump
        // and its delay slot.
        events.record(instruction_count - 2, jump, Into{{target, word_at(jump)}});
    }
    // Expected are the two operations of the loader's cache maintenance, on a KSEG0 address that
    // RAM backs. on_watched applies just these to the cache model, and unexpected_cache_ops lists
    // the others.
    bool expected_cache_op(const CacheOperation& c) const {
        const bool cached_ram = c.address - kseg0 < 0x20000000 && (c.address & mips::physical_mask) < config.ram_size;
        return cached_ram && (c.op == 0x15 || c.op == 0x10);
    }
};

namespace {

// The emulator calls plain functions, so this one and those below turn the user pointer back into
// the object it was registered with.
void block_hook(uc_engine*, uint64_t address, uint32_t size, void* user) {
    static_cast<Board::Impl*>(user)->on_block(static_cast<uint32_t>(address), size);
}

void watched_hook(uc_engine*, uint64_t, uint32_t, void* user) {
    const auto& w = *static_cast<WatchedInstruction*>(user);
    w.impl->on_watched(w);
}

void store_hook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    static_cast<Board::Impl*>(user)->on_store(static_cast<uint32_t>(address), size);
}

bool unmapped_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto& b = *static_cast<Board::Impl*>(user);
    const uint32_t a = static_cast<uint32_t>(address);
    switch (type) {
    // For a fetch the unmapped address is itself the PC.
    case UC_MEM_FETCH_UNMAPPED: b.fault(a, "fetch from unmapped address " + hex(a)); break;
    case UC_MEM_WRITE_UNMAPPED: b.fault(b.locate_store(a, size), "store to unmapped address " + hex(a)); break;
    default: b.fault(b.locate_load(a, size), "load from unmapped address " + hex(a)); break;
    }
    // False tells the emulator that nothing was mapped in answer, so the access is not tried
    // again.
    return false;
}

void interrupt_hook(uc_engine*, uint32_t number, void* user) {
    auto& b = *static_cast<Board::Impl*>(user);
    // Kept when none of the rules below finds a closer instruction.
    uint32_t pc = b.block_start;
    if (number == 12 || number == 13) {
        // Looks for the first misaligned access in the right direction: a 4-byte access at an
        // address ending in 2 gives 2 & 3 = 2, which is not zero. Accesses marked partial are
        // passed over.
        pc = b.locate([&](const mips::Access& a) { return !a.partial && (a.address & (a.size - 1)) != 0 && a.store == (number == 13); });
    } else if (number >= 25 && number <= 27) {
        // KSEG0 and KSEG1 bypass the TLB, so the first access outside them is taken as the one
        // that missed.
        pc = b.locate([](const mips::Access& a) { return a.address - kseg0 >= 0x40000000; });
    } else if (number >= 17 && number <= 20 && b.block_size >= 4) {
        pc = b.block_start + b.block_size - 4;  // these end the translated block
    }
    b.fault(pc, "CPU exception: " + exception_name(number) + " at " + hex(pc));
}

uint64_t uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& b = *static_cast<Board::Impl*>(user);
    // After a stop the UART model and the event log must stay as they were when the run ended.
    if (b.stopped) return 0;
    // The offset counts from the mapped page, not from the UART's base: the line status register
    // arrives as 0xC14 and becomes 0xBE000C14.
    const uint32_t address = uart_page + static_cast<uint32_t>(offset);
    b.note_access(address & mips::physical_mask);
    if (address == uart_base + Uart::lsr_offset && size == 4) {
        const uint32_t status = b.uart.read_status();
        b.record_uart(address, size, false, status);
        return status;
    }
    const uint32_t pc = b.locate_load(address, static_cast<int>(size));
    b.fault(pc, address == uart_base + Uart::lsr_offset
                    ? "UART: " + std::to_string(size) + "-byte load from " + hex(address) + " (registers take 32-bit accesses)"
                    : "UART: load from " + hex(address) + ", a register the loader does not use");
    return 0;
}

void uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& b = *static_cast<Board::Impl*>(user);
    if (b.stopped) return;
    const uint32_t address = uart_page + static_cast<uint32_t>(offset);
    b.note_access(address & mips::physical_mask);
    // Recorded before it is judged, so the log also holds the store that causes a fault.
    const uint32_t pc = b.record_uart(address, size, true, static_cast<uint32_t>(value));
    if (address == uart_base + Uart::thr_offset && size == 4) {
        // A non-null result is the model's reason for refusing the store; the sink sees accepted
        // bytes alone. console_write sign-extends its characters, so byte 0xE9 arrives as
        // 0xFFFFFFE9 and the sink gets the low 8 bits.
        if (const char* broken = b.uart.transmit(static_cast<uint32_t>(value))) {
            b.fault(pc, std::string("UART: ") + broken);
        } else if (b.console_sink) {
            b.console_sink(static_cast<uint8_t>(value));
        }
        return;
    }
    b.fault(pc, address == uart_base + Uart::thr_offset
                    ? "UART: " + std::to_string(size) + "-byte store to " + hex(address) + " (registers take 32-bit accesses)"
                    : "UART: store to " + hex(address) + ", a register the loader does not use");
}

}  // namespace

void Board::Impl::open_board() {
    // RAM starts at physical 0 and must end at or below the UART's page, 0x1E000000, which makes
    // the limit 480 MiB. The emulator maps memory in 4 KiB pages.
    if (config.ram_size == 0 || config.ram_size % 0x1000 != 0 || config.ram_size > uart_physical_page) {
        throw InputError("RAM size must be a multiple of 4 KiB, at most " + std::to_string(uart_physical_page >> 20) +
                         " MiB (below the UART)");
    }
    void* memory = mmap(nullptr, config.ram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw InputError("cannot allocate the board's RAM");
    ram = std::unique_ptr<uint8_t, RamDeleter>(static_cast<uint8_t*>(memory), RamDeleter{config.ram_size});
    switch (config.fill.kind) {
    // Anonymous pages already read as zero.
    case RamFill::zero: break;
    case RamFill::byte: std::memset(ram.get(), config.fill.value, config.ram_size); break;
    case RamFill::random: {
        std::mt19937_64 random(config.fill.seed);
        // The size is a multiple of 4 KiB, so the 8-byte steps end exactly at the end of RAM. The
        // same seed gives the same contents again.
        for (uint32_t i = 0; i < config.ram_size; i += 8) {
            const uint64_t value = random();
            std::memcpy(ram.get() + i, &value, 8);
        }
        break;
    }
    }

    if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc) != UC_ERR_OK) {
        throw InputError("cannot open the MIPS emulator");
    }
    // Chosen right after opening, because the emulator fixes its CPU model once it initialises.
    uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KEC);
    // KSEG0 and KSEG1 both reach this one mapping of physical RAM.
    if (uc_mem_map_ptr(uc, 0, config.ram_size, UC_PROT_ALL, ram.get()) != UC_ERR_OK ||
        uc_mmio_map(uc, uart_page, 0x1000, uart_read, this, uart_write, this) != UC_ERR_OK) {
        throw InputError("cannot map the board's memory");
    }
    // Done here and not in prepare_run: line states belong to the RAM contents, which also outlast
    // a run.
    cache.reset(config.ram_size);
    uc_hook hook;
    // A begin above the end, 1 and 0 here, makes the emulator call the hook for every address.
    uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt_hook), this, 1, 0);
    uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(unmapped_hook), this, 1, 0);
}

void Board::Impl::finish_load(const ElfImage& elf) {
    // Comes first because the phase table and the code scan take their bounds from the layout. The
    // segments must be in RAM and the symbols set by now.
    layout = make_layout(symbols, elf, boot_image ? ImagePlace::load_address : ImagePlace::link_address,
                         config.ram_size);
    // In RAM: the layout holds the raw image inside a segment placed there.
    const uint8_t* image = at(boot_image ? layout.load_address : layout.image_start);
    entry = elf.entry;

    // The extra entry covers a size that is not a multiple of 4: 10 bytes need entries 0 to 2.
    // Words that no phase range claims stay Phase::other.
    code_phase.assign(layout.code_size() / 4 + 1, static_cast<uint8_t>(Phase::other));
    for (int p = 0; p < code_phase_count; ++p) {
        const AddressRange& range = layout.phases[p];
        // Both ends are cut to the code, so the index stays inside the table; a range wholly
        // outside it gives no pass through the loop.
        const uint32_t end = std::min(range.end, layout.code_end);
        for (uint32_t a = std::max(range.begin, layout.image_start); a < end; a += 4) {
            code_phase[(a - layout.image_start) / 4] = static_cast<uint8_t>(p);
        }
    }
    const auto main = symbols.find("decompress_and_boot");
    // Without the symbol, no_stop matches no block and the jump into the main routine is simply
    // not recorded.
    main_routine = main == symbols.end() ? no_stop : main->second;
    scan_code(image);
    // Set last, so that after a first load that throws, prepare_run still refuses to run.
    loaded = true;
}

void Board::Impl::watch(uint32_t address, uint32_t word, bool in_loaded_copy, bool restores_status) {
    WatchedInstruction& w = watched.emplace_back(WatchedInstruction{this, address, word, in_loaded_copy, restores_status});
    uc_hook hook;
    // Begin and end are the same address, so the hook costs nothing at other instructions.
    uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(watched_hook), &w, address, address);
}

// Hooks the CP0, cache and barrier instructions of the code region, where
// the image runs now and (for a boot image) at its link address; never the
// payload, whose data words would hook thousands of false addresses.
void Board::Impl::scan_code(const uint8_t* code) {
    for (uint32_t offset = 0; offset + 4 <= layout.code_size(); offset += 4) {
        uint32_t word;
        std::memcpy(&word, code + offset, 4);
        // An mfc0 into register 0 is left out: that register cannot change, and 0 stands for no
        // pending register.
        const bool status_read = mips::is_mfc0(word) && mips::rd(word) == mips::cp0_status &&
                                 mips::cp0_select(word) == 0 && mips::rt(word) != 0;
        if (!mips::is_cache(word) && !mips::is_mtc0(word) && !status_read && !mips::is_sync(word) &&
            !mips::is_ehb(word)) {
            continue;
        }
        for (bool loaded_copy : {false, true}) {
            if (loaded_copy && !boot_image) continue;
            const uint32_t address = (loaded_copy ? layout.load_address : layout.image_start) + offset;
            watch(address, word, loaded_copy, false);
            // A code hook fires before its instruction runs, so the value that mfc0 loads can be
            // replaced at the following instruction at the earliest.
            if (status_read) watch(address + 4, word, loaded_copy, true);
        }
    }
}

// Only stores that a check needs reach a callback, since any store hook is
// costly: the cache model needs every store but those into the state words,
// stack and workspace (never fetched); the write policy every store but those
// into regions open for the rest of the run.
std::vector<AddressRange> Board::Impl::unhooked_ranges() const {
    // Physical addresses, as in the policy's own ranges. The span runs from the state words to the
    // workspace's end or the stack's top, whichever is higher.
    const uint32_t never_fetched_begin = layout.state_words.begin & mips::physical_mask;
    const AddressRange never_fetched{never_fetched_begin,
                                     never_fetched_begin + (std::max(layout.workspace().end, layout.loader_stack_top) -
                                                            layout.state_words.begin)};
    if (!policy_on) return {never_fetched};  // the cache model alone: no hooks at all without it
    std::vector<AddressRange> open = policy.open_for_good();
    if (config.cache_model) {
        for (AddressRange& r : open) {
            // Keeps the overlap, where neither check needs the store: an open range 0x2000-0x6000
            // and a never-fetched one 0x4000-0x8000 leave 0x4000-0x6000.
            r = {std::max(r.begin, never_fetched.begin), std::min(r.end, never_fetched.end)};
            // Ends that meet or cross mean no overlap; the range becomes the empty one that
            // erase_if removes.
            if (r.begin >= r.end) r = {};
        }
        std::erase_if(open, [](const AddressRange& r) { return r.size() == 0; });
    }
    // install_store_hooks walks the ranges upwards and hooks the gaps between them, so they must
    // come in address order.
    std::sort(open.begin(), open.end(), [](auto& a, auto& b) { return a.begin < b.begin; });
    return open;
}

void Board::Impl::install_store_hooks() {
    // The emulator has no call to resize a hook, so the old set goes and a new one is built.
    for (uc_hook hook : store_hooks) uc_hook_del(uc, hook);
    store_hooks.clear();
    if (kernel_entered || (!config.cache_model && !policy_on)) return;

    unhooked = unhooked_ranges();
    // Watched: kuseg, KSEG0 but the unhooked ranges, and all of RAM through KSEG1.
    uint64_t from = 0;
    const uint64_t to = uint64_t{kseg1} + config.ram_size;
    auto hook_range = [&](uint64_t begin, uint64_t end) {
        uc_hook hook;
        // The emulator's range includes its end, while the ranges here stop before theirs.
        uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(store_hook), this, begin, end - 1);
        store_hooks.push_back(hook);
    };
    for (const AddressRange& r : unhooked) {
        // Hooks the gap below r: with 0x02010000-0x02014000 unhooked, the hooks cover 0-0x8200FFFF
        // and go on from 0x82014000. An empty gap must be skipped, since its begin would lie above
        // its inclusive end and the hook would cover every address.
        if ((r.begin | kseg0) > from) hook_range(from, r.begin | kseg0);
        from = std::max<uint64_t>(from, uint64_t{r.end} | kseg0);
    }
    if (from < to) hook_range(from, to);
}

void Board::Impl::prepare_run() {
    if (!loaded) throw InputError("no image loaded");
    stopped = false;
    result = RunResult{};
    kernel_entered = false;
    stop_at = no_stop;
    policy_on = config.write_policy;
    instruction_count = 0;
    phase_counts.fill(0);
    current_phase = -1;
    events.clear();
    uart.clear_log();
    pending_status_register = 0;

    rehook_at = no_stop;
    // calling and policy_on must be set by now, and the policy reset before the hooks are
    // installed, because unhooked_ranges reads both.
    policy.reset(layout, extra_allowed, calling);
    install_store_hooks();
}

RunResult Board::Impl::execute(uint32_t start) {
    const auto began = std::chrono::steady_clock::now();
    uint32_t pc = start;
    // The emulator is started again after a change of store hooks and, if configured, once more to
    // run the kernel; otherwise the loop ends.
    for (;;) {
        const uc_err error = uc_emu_start(uc, pc, never_reached, 0, 0);
        // A pause for rehooking leaves stopped false, which tells it from a real end. The block at
        // rehook_at has not run yet, so nothing is executed twice.
        if (!stopped && rehook_at != no_stop) {
            install_store_hooks();
            pc = rehook_at;
            rehook_at = no_stop;
            continue;
        }
        // The emulator came back without any callback ending the run, so its own error becomes the
        // fault.
        if (!stopped) fault(block_start, std::string("emulator: ") + uc_strerror(error));
        if (result.end != End::kernel_entered || !config.run_kernel || calling || kernel_entered) break;
        // The kernel owns the machine now: no write policy, and its stores
        // are not tracked (its own cache maintenance is not observed), but
        // its fetches still meet the lines as the loader left them.
        kernel_entered = true;
        policy_on = false;
        install_store_hooks();
        // Lets stop record a second end. It replaces end, pc and message, while result.kernel
        // keeps the state at entry.
        stopped = false;
        pc = result.pc;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return result;
}

void Board::Impl::enter_kernel(uint32_t pc) {
    // Both checks come before the registers are captured, so result.kernel is filled just for an
    // entry that passed them.
    if (!uart.idle()) {
        fault(pc, "kernel entered " + std::string(unconfirmed_byte));
        return;
    }
    // The I-cache still holds the start-up code that ran here: a kernel
    // whose lines are not written back and invalidated runs garbage.
    if (const AddressRange area = layout.kernel_area(); config.cache_model && area.size()) {
        const uint32_t begin = area.begin & mips::physical_mask;
        const CacheModel::StaleLines stale = cache.stale_lines(begin, begin + area.size());
        if (stale.count) {
            // Puts the segment bits back for the message: physical 0x1020 in a kernel area at
            // 0x80001000 is reported as 0x80001020.
            const uint32_t first = static_cast<uint32_t>(stale.first) | (area.begin & ~mips::physical_mask);
            fault(pc, "kernel entered with " + std::to_string(stale.count) + " kernel-area line" +
                          (stale.count == 1 ? "" : "s") + " a fetch would read stale, from " + hex(first) +
                          " (not written back / not invalidated)");
            return;
        }
    }
    KernelEntry k{};
    k.pc = pc;
    for (int i = 0; i < 4; ++i) k.a[i] = reg(4 + i);
    k.sp = reg(29);
    // Taken from the tracked copies, because the core drops Status bits it does not implement.
    k.status = status;
    k.cause = cause;
    k.count = count;
    k.compare = compare;
    result.kernel = k;
    stop(End::kernel_entered, pc);
}

// The loader's halt must leave nothing in the transmitter; the kernel's own
// console use is not checked.
void Board::Impl::halt(uint32_t pc) {
    if (!kernel_entered && !uart.idle()) {
        fault(pc, "halted " + std::string(unconfirmed_byte));
        return;
    }
    // idle() can be false here just for a running kernel; for the loader the test above has
    // already faulted.
    result.halt = HaltState{status, uart.idle()};
    stop(End::halted, pc);
}

void Board::Impl::on_block(uint32_t address, uint32_t size) {
    if (stopped) return;
    // Taken before block_start moves on; record_jump finds the jump from it.
    const uint32_t previous_block_end = block_start + block_size;
    const uint32_t words = size / 4;
    // An address below image_start wraps to a huge offset and fails the size test that follows.
    const uint32_t offset = address - layout.image_start;
    int phase;
    const bool at_link_address = offset < layout.code_size() && !kernel_entered;
    if (at_link_address) {
        armed = true;
        phase = code_phase[offset / 4];
    } else {
        phase = phase_outside_code(address, previous_block_end);
        if (phase < 0) return;
    }
    // enter_block comes first because it moves the policy on, and unhooked_ranges reads the
    // result. If the ranges are unchanged, the hooks stay and the block runs at once.
    if (policy_on && policy.enter_block(static_cast<Phase>(phase), at_link_address) &&
        unhooked_ranges() != unhooked) {
        // A region opened for good: drop its hooks, before this block runs.
        // The block starts again after the rehook, still after the one before it.
        rehook_at = address;
        uc_emu_stop(uc);
        return;
    }
    block_start = address;
    block_size = size;
    same_address_accesses = 0;
    // record_jump subtracts 2 from the count, which would wrap for a routine that is the first
    // thing to run, as when Board::call starts there.
    if (address == main_routine && instruction_count >= 2 && !kernel_entered) {
        record_jump<JumpIntoMainRoutine>(address, previous_block_end);
    }
    // A stop here comes before the block runs.
    if (address == stop_at) stop(End::stopped, address);
    if (config.cache_model) check_fetch(address, size);
    // Both hw::halt and the demo kernel finish in a branch to itself. Running that loop would just
    // use up the budget, so the board takes it as the halt.
    if (size == 8 && mips::is_branch_to_self(word_at(address), address) && mips::is_no_op(word_at(address + 4))) {
        halt(address);
    }
    // Tested before the block is counted: with a budget of 100 and 98 instructions done, a block
    // of 2 still runs and a block of 3 ends the run at 98.
    if (!stopped && instruction_count + words > config.budget) stop(End::budget_exhausted, address);
    if (stopped) return;
    if (phase != current_phase) {
        current_phase = phase;
        events.record(instruction_count, address, PhaseEntry{static_cast<Phase>(phase)});
    }
    // Must be taken before the count moves, since record measures an event's index from it.
    block_base = instruction_count;
    // The whole block is counted before it runs, so a fault in its middle leaves the count at the
    // block's end.
    instruction_count += words;
    phase_counts[phase] += words;
}

// The phase of a block outside the link-address code, or -1 when the board
// stops before it runs.
int Board::Impl::phase_outside_code(uint32_t address, uint32_t previous_block_end) {
    if (kernel_entered) return static_cast<int>(Phase::kernel);
    // Board::call puts this address in ra, so arriving here means that the routine has returned.
    if (calling && address == Board::trap_address) {
        result.v0 = reg(2);
        result.v1 = reg(3);
        stop(End::returned, address);
        return -1;
    }
    if (armed && address == layout.kernel_address) {
        record_jump<JumpIntoKernel>(address, previous_block_end);
        enter_kernel(address);
        return -1;
    }
    const uint32_t offset = address - layout.load_address;
    // Start-up code still runs from where it was loaded. Once armed is set, a block in that copy
    // counts as execution outside the code.
    if (boot_image && !armed && offset < layout.code_size()) return code_phase[offset / 4];
    fault(address, "execution outside the loader's code at " + hex(address));
    return -1;
}

void Board::Impl::check_fetch(uint32_t address, uint32_t size) {
    if (address - kseg0 >= 0x40000000) return;  // mapped segments fault in the core
    const uint32_t physical = address & mips::physical_mask;
    // Bytes beyond RAM have no line state to look up.
    if (physical + size > config.ram_size) return;
    const bool cached = address < kseg1;
    for (uint32_t line = physical & ~(CacheModel::line_size - 1); line < physical + size; line += CacheModel::line_size) {
        const CacheModel::State state = cache.state(line);
        // An uncached fetch reads memory and not the I-cache, so a line that is written back but
        // not invalidated is good enough for it.
        if (state == CacheModel::coherent || (!cached && state == CacheModel::written_back)) continue;
        // Names the block's first instruction within the bad line: the block's start in its first
        // line, the line's start in later ones.
        const uint32_t fetch = std::max(address, line | (address & ~mips::physical_mask));
        fault(fetch, "incoherent fetch at " + hex(fetch) + ": its line " + hex(fetch & ~(CacheModel::line_size - 1)) +
                         (state == CacheModel::dirty ? " was not written back from the D-cache"
                                                     : " is stale in the I-cache (not invalidated after its write-back)"));
        return;
    }
}

void Board::Impl::on_watched(const WatchedInstruction& w) {
    // The kernel may be decoded over the loaded copy, so words scanned there no longer describe
    // the code once the loader has moved.
    if (stopped || (w.in_loaded_copy && armed) || kernel_entered) return;
    const uint32_t word = w.word;
    if (w.restores_status) {
        // The core drops Status bits it does not implement; the loader must
        // see what the boot firmware left.
        if (pending_status_register) set_reg(pending_status_register, status);
        pending_status_register = 0;
        return;
    }
    if (mips::is_mfc0(word)) {
        pending_status_register = static_cast<int>(mips::rt(word));
    } else if (mips::is_mtc0(word)) {
        const uint32_t value = reg(static_cast<int>(mips::rt(word)));
        const uint32_t number = mips::rd(word);
        record(w.address, Mtc0Write{value, static_cast<uint8_t>(number), static_cast<uint8_t>(mips::cp0_select(word))});
        // Other selects name different registers under the same number, so they are recorded but
        // do not change the tracked values.
        if (mips::cp0_select(word) == 0) {
            if (number == mips::cp0_status) status = value;
            if (number == 13) cause = value;
            if (number == 9) count = value;
            if (number == 11) compare = value;
        }
    } else if (mips::is_cache(word)) {
        const uint32_t address = reg(static_cast<int>(mips::rs(word))) + mips::immediate(word);
        // A cache instruction carries its operation in the field where others name the rt
        // register.
        const uint8_t op = static_cast<uint8_t>(mips::rt(word));
        const CacheOperation operation{address, op};
        record(w.address, operation);
        // Any other operation is only recorded: it changes nothing here.
        const uint32_t physical = address & mips::physical_mask;
        if (expected_cache_op(operation)) {
            if (op == 0x15) {
                cache.writeback_invalidate_d(physical);
            } else {
                cache.invalidate_i(physical);
            }
        }
    } else if (mips::is_sync(word)) {
        record(w.address, Sync{});
    } else if (mips::is_ehb(word)) {
        record(w.address, Ehb{});
    }
}

void Board::Impl::on_store(uint32_t address, int size) {
    if (stopped) return;
    const uint32_t physical = address & mips::physical_mask;
    note_access(physical);
    // Tested before any use of the physical address: masking would make a store to 0x02000000 look
    // like one to RAM at the link address.
    if (address < kseg0) {
        const uint32_t pc = locate_store(address, size);
        fault(pc, "store outside the write policy: " + std::to_string(size) + " bytes at " + hex(address) +
                      " (kuseg, a mapped segment) by the instruction at " + hex(pc));
        return;
    }
    if (physical >= config.ram_size) {
        // Device registers must be reached uncached; 0x9E000C00, for example, names the UART
        // through KSEG0.
        if (address < kseg1 && (physical & ~0xFFFu) == uart_physical_page) {
            fault(locate_store(address, size), "UART: store through the cached address " + hex(address));
        }
        return;  // anything else there is unmapped and faults in its own hook
    }
    // Comes before the cache model, so a refused store leaves the line states unchanged.
    if (policy_on && !policy.allows(physical)) {
        const uint32_t pc = locate_store(address, size);
        fault(pc, *policy.refusal(physical) + ": " + std::to_string(size) + " bytes at " + hex(address) +
                      " by the instruction at " + hex(pc));
        return;
    }
    if (config.cache_model) {
        // Below kseg1 the store goes through the D-cache; from there up it goes to memory
        // directly, and the model tracks the two differently.
        if (address < kseg1) {
            cache.store_cached(physical);
        } else {
            cache.store_uncached(physical);
        }
    }
}

// If open_board throws, impl_ already exists and its destruction closes the emulator and unmaps
// the RAM.
Board::Board(Config config) : impl_(std::make_unique<Impl>(config)) { impl_->open_board(); }
Board::~Board() = default;

void Board::load_boot_image(const std::filesystem::path& elf_path, const std::filesystem::path& map_path) {
    const ElfImage elf = read_elf(elf_path, impl_->config.ram_size);
    // A boot image takes its symbols from the link map, while load_linked_image takes them from
    // the ELF file itself.
    impl_->symbols = read_map(map_path);
    for (const Segment& segment : elf.segments) impl_->place(segment.address, segment.bytes);
    impl_->boot_image = true;
    impl_->finish_load(elf);
    // Does the start-up code's copy in its place. It follows finish_load because the layout
    // supplies both addresses and the size, which reaches to the payload's end.
    if (impl_->config.enter_at_link) {
        const Layout& layout = impl_->layout;
        const uint32_t size = layout.payload.end - layout.image_start;
        impl_->place(layout.image_start, {impl_->at(layout.load_address), size});
    }
}

void Board::load_linked_image(const std::filesystem::path& elf_path) {
    const ElfImage elf = read_elf(elf_path, impl_->config.ram_size);
    impl_->symbols = elf.symbols;
    for (const Segment& segment : elf.segments) impl_->place(segment.address, segment.bytes);
    impl_->boot_image = false;
    impl_->finish_load(elf);
}

RunResult Board::run() { return run_until(Impl::no_stop); }

RunResult Board::run_until(uint32_t address) {
    Impl& b = *impl_;
    b.calling = false;
    b.prepare_run();
    // Set after prepare_run, which clears it.
    b.stop_at = address;
    const uint32_t start = b.config.enter_at_link && b.boot_image ? b.layout.image_start : b.entry;
    // When the run starts at the link address, no start-up code precedes it and the kernel address
    // already means the kernel.
    b.armed = !b.boot_image || b.config.enter_at_link;
    for (int i = 0; i < 4; ++i) b.set_reg(4 + i, b.config.entry_words[i]);
    b.status = b.config.status;
    uc_reg_write(b.uc, UC_MIPS_REG_CP0_STATUS, &b.status);
    return b.execute(start);
}

RunResult Board::call(std::string_view name, std::span<const uint32_t> args) {
    Impl& b = *impl_;
    // Looked up first: an unknown name throws before any run state changes.
    const uint32_t routine = symbol(name);
    b.calling = true;
    b.prepare_run();
    b.armed = true;
    const uint32_t stacked = args.size() > 4 ? static_cast<uint32_t>(args.size() - 4) : 0;
    // Leaves the 16 bytes that o32 reserves for the four register arguments and aligns to 8. With
    // the stack top at 0x82010000, six arguments give sp 0x8200FFE8, the fifth at 0x8200FFF8 and
    // the sixth at 0x8200FFFC.
    const uint32_t sp = (b.layout.loader_stack_top - 16 - 4 * stacked) & ~7u;
    for (uint32_t i = 0; i < args.size(); ++i) {
        if (i < 4) {
            b.set_reg(4 + static_cast<int>(i), args[i]);
        } else {
            b.place(sp + 16 + 4 * (i - 4), {reinterpret_cast<const uint8_t*>(&args[i]), 4});
        }
    }
    b.set_reg(29, sp);
    b.set_reg(31, trap_address);
    b.set_reg(25, routine);  // t9: the callee's own address, as o32 callers leave it
    return b.execute(routine);
}

// Takes effect at the next run, when prepare_run hands the ranges to the policy, and stays for
// later runs.
void Board::allow_writes(AddressRange range) { impl_->extra_allowed.push_back(range); }
void Board::on_console_byte(std::function<void(uint8_t)> sink) { impl_->console_sink = std::move(sink); }
uint32_t Board::reg(int number) const { return impl_->reg(number); }
void Board::set_reg(int number, uint32_t value) { impl_->set_reg(number, value); }

std::vector<uint8_t> Board::read(uint32_t address, uint32_t size) const {
    const uint8_t* p = impl_->at(address);
    // A non-null p means that the start lies inside RAM, so the subtraction cannot wrap.
    if (!p || size > impl_->config.ram_size - (address & mips::physical_mask)) {
        throw InputError("read outside RAM at " + hex(address));
    }
    return {p, p + size};
}

uint32_t Board::read32(uint32_t address) const {
    uint32_t word;
    // The temporary vector lives until the end of the statement, so its data is still there for
    // memcpy.
    std::memcpy(&word, read(address, 4).data(), 4);
    return word;
}

void Board::write(uint32_t address, std::span<const uint8_t> bytes) {
    impl_->place(address, bytes);
}

// A line has one state, whether it is named through KSEG0 or KSEG1.
CacheModel::State Board::line_state(uint32_t address) const {
    if (!impl_->at(address)) throw InputError("no RAM at " + hex(address));
    return impl_->cache.state(address & mips::physical_mask);
}

const Layout& Board::layout() const { return impl_->layout; }
uint32_t Board::symbol(std::string_view name) const {
    auto it = impl_->symbols.find(name);
    if (it == impl_->symbols.end()) throw InputError("no symbol " + std::string(name));
    return it->second;
}
const Config& Board::config() const { return impl_->config; }
// This and the accessors for words and events give references to logs that the next run clears;
// copy what must outlast it.
const std::vector<uint8_t>& Board::uart_bytes() const { return impl_->uart.bytes(); }
const std::vector<uint32_t>& Board::uart_words() const { return impl_->uart.words(); }
const EventLog& Board::events() const { return impl_->events; }
std::vector<Logged<CacheOperation>> Board::unexpected_cache_ops() const {
    std::vector<Logged<CacheOperation>> odd;
    for (const Event& e : impl_->events.all()) {
        // The type is tested first, so as is applied to matching events alone.
        if (e.is<CacheOperation>() && !impl_->expected_cache_op(e.as<CacheOperation>())) {
            odd.push_back({e.as<CacheOperation>(), e.index, e.pc});
        }
    }
    return odd;
}
// on_block adds every block to both counters, so the entries add up to instructions().
const std::array<uint64_t, phase_count>& Board::phase_instructions() const { return impl_->phase_counts; }
uint64_t Board::instructions() const { return impl_->instruction_count; }

}  // namespace boardsim
