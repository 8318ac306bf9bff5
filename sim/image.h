// What the boot firmware and the simulator's checks know of an image: its
// loadable segments, its symbols (from the link map file or the ELF's own
// symbol table) and the layout and payload header derived from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardsim {

// Bad input (file, format, layout): one line naming the problem.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t address;  // virtual address (KSEG0 or KSEG1)
    std::vector<uint8_t> bytes;  // file bytes, zero-extended to the memory size
};

using Symbols = std::map<std::string, uint32_t, std::less<>>;

struct ElfImage {
    uint32_t entry = 0;
    std::vector<Segment> segments;
    Symbols symbols;  // the ELF's own symbol table (may be nearly empty)
};

// A 32-bit little-endian MIPS executable with at least one PT_LOAD segment,
// whose segments together fit in `ram_size` bytes (tested before any is read).
ElfImage read_elf(const std::filesystem::path& path, uint32_t ram_size);

// Lines "symbol 0xADDRESS", as the build writes beside the boot image.
Symbols read_map(const std::filesystem::path& path);

// The boot image's map file: IMAGE with .elf replaced by .map.
std::filesystem::path default_map_path(const std::filesystem::path& image);

enum class Phase : uint8_t {
    startup,
    console,
    header,
    decoding,
    kernel_caches,
    main,
    kernel,  // everything after the handoff
    other,   // outside every phase range (padding, trap, stray code)
};
inline constexpr int phase_count = 8;
// The phases of the loader's own code, each a range of the link map.
inline constexpr int code_phase_count = static_cast<int>(Phase::kernel);
const char* phase_name(Phase phase);

struct AddressRange {
    uint32_t begin = 0;
    uint32_t end = 0;  // exclusive
    bool contains(uint32_t address) const { return address - begin < end - begin; }
    uint32_t size() const { return end - begin; }
    bool operator==(const AddressRange&) const = default;
};

// The payload's 13-byte LZMA header, as far as the write policy needs it.
struct PayloadHeader {
    uint8_t properties = 0;
    bool properties_valid = false;  // properties < 9 * 5 * 5
    uint32_t lc = 0, lp = 0, pb = 0;
    uint64_t stated_size = 0;
};

// Every address the checks use, taken from the link map: link addresses
// except the load address and the kernel area.
struct Layout {
    uint32_t image_start = 0;  // link address
    uint32_t load_address = 0;
    uint32_t code_end = 0;
    AddressRange payload;
    AddressRange state_words;
    uint32_t loader_stack_top = 0;
    uint32_t workspace_start = 0;
    uint32_t kernel_address = 0;
    AddressRange phases[code_phase_count];  // startup .. main, in Phase order
    PayloadHeader header;

    uint32_t code_size() const { return code_end - image_start; }
    // [kernel address, + low 32 bits of the stated size), clamped to the link address.
    AddressRange kernel_area() const;
    // 4 * (1846 + (768 << (lc + lp))) bytes from the workspace start; empty
    // when the properties are refused (the loader halts before using it).
    AddressRange workspace() const;
};

// Where the raw image lies when the board starts: at the load address (a
// boot image, as the boot firmware places it) or at the link address.
enum class ImagePlace { load_address, link_address };

// Builds the layout from the symbols and checks every address the board
// relies on, naming the symbol that breaks a rule: the regions in their
// order, all of them (the workspace too) in `ram_size` bytes of RAM, the phase
// ranges inside the code, the kernel area below the image, and the raw image
// inside one of the ELF's segments where it lies; its payload header is read
// from that segment.
Layout make_layout(const Symbols& symbols, const ElfImage& elf, ImagePlace place, uint32_t ram_size);

PayloadHeader parse_payload_header(const uint8_t* bytes);

// 0x%08x, as every message of the simulator shows an address.
std::string hex(uint32_t value);

}  // namespace boardsim
