/*
 * Reads an image's ELF file and link map and derives a checked memory layout from them. read_elf
 * copies out the loadable segments and the symbol table, while read_map fills the same kind of
 * symbol table from text lines. make_layout tests the symbols against each other and against the
 * RAM size, finds the segment that holds the raw image and parses the payload header in it. That
 * header then decides how large the kernel area and the workspace are. Input that breaks a rule
 * ends in an InputError, so a caller gets no partly filled result.
 */
#include "image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>

#include "mips.h"

namespace boardsim {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}
namespace {

// read_elf declares this before its Elf handle, so it is destroyed after it and elf_end still
// finds the descriptor open.
struct FileCloser {
    int fd;
    ~FileCloser() { close(fd); }
};

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};

// A file without a symbol table section adds nothing and is not an error; make_layout complains
// later if a symbol it needs is absent.
void read_symbol_table(Elf* elf, Symbols& symbols) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        // An entry size of zero is skipped here because it is the divisor of the count below.
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) continue;
        const size_t count = shdr.sh_size / shdr.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym) || sym.st_name == 0) continue;
            // sh_link is the index of the string table that holds the names. emplace keeps the
            // first value when a name occurs twice, as local symbols may, whereas read_map keeps
            // the last.
            if (const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name)) {
                symbols.emplace(name, static_cast<uint32_t>(sym.st_value));
            }
        }
    }
}

constexpr uint32_t kseg0 = 0x80000000;
constexpr uint32_t segment_bits = ~mips::physical_mask;  // KSEG0 or KSEG1

// A symbol of the link map with its value, as a refusal names it.
struct Named {
    const char* name;
    uint32_t value;
};

// The result keeps the name's pointer, not a copy, so the string passed in must outlive it;
// make_layout's phase loop holds its built names in local variables for this reason.
Named required(const Symbols& symbols, const char* name) {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw InputError(std::string("link map: no symbol ") + name);
    return {name, it->second};
}

std::string named(const Named& symbol) { return std::string(symbol.name) + " " + hex(symbol.value); }

[[noreturn]] void refuse(const Named& symbol, const std::string& rule) {
    throw InputError("link map: " + named(symbol) + " " + rule);
}

}  // namespace

ElfImage read_elf(const std::filesystem::path& path, uint32_t ram_size) {
    const std::string name = path.string();
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) throw InputError(name + ": cannot open");
    FileCloser closer{fd};
    // libelf requires this call before elf_begin, which fails without it.
    elf_version(EV_CURRENT);
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw InputError(name + ": not an ELF file");
    const char* ident = elf_getident(elf.get(), nullptr);
    // Class and byte order are tested before anything is taken from the headers, because the gelf
    // calls would accept a 64-bit file as well and the addresses below are cut to 32 bits.
    if (!ident || ident[EI_CLASS] != ELFCLASS32) throw InputError(name + ": not a 32-bit ELF file");
    if (ident[EI_DATA] != ELFDATA2LSB) throw InputError(name + ": not a little-endian ELF file");
    GElf_Ehdr ehdr;
    if (!gelf_getehdr(elf.get(), &ehdr)) throw InputError(name + ": unreadable ELF header");
    if (ehdr.e_machine != EM_MIPS) throw InputError(name + ": not a MIPS ELF file");
    if (ehdr.e_type != ET_EXEC) throw InputError(name + ": not an executable ELF file");

    ElfImage image;
    image.entry = static_cast<uint32_t>(ehdr.e_entry);
    size_t phnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0) throw InputError(name + ": unreadable program headers");
    // 64 bits wide, so that a sum of 32-bit segment sizes cannot wrap and pass the RAM test.
    uint64_t memory_size = 0;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr phdr;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &phdr)) {
            throw InputError(name + ": unreadable program header");
        }
        if (phdr.p_type != PT_LOAD || phdr.p_memsz == 0) continue;
        // Refused before the segment's bytes are allocated.
        memory_size += phdr.p_memsz;
        if (memory_size > ram_size) {
            throw InputError(name + ": segments of " + std::to_string(memory_size) + " bytes do not fit in the board's " +
                             std::to_string(ram_size) + " bytes of RAM");
        }
        if (phdr.p_filesz > phdr.p_memsz) throw InputError(name + ": segment file size exceeds its memory size");
        size_t file_size = 0;
        const char* file = elf_rawfile(elf.get(), &file_size);
        // The offset is tested first, so the subtraction cannot go below zero; adding offset and
        // size instead would need a thought about overflow.
        if (!file || phdr.p_offset > file_size || phdr.p_filesz > file_size - phdr.p_offset) {
            throw InputError(name + ": segment reaches past the end of the file");
        }
        // The vector starts as zeros over the whole memory size, and the copy covers just the file
        // bytes, so a tail such as .bss stays zero.
        Segment segment{static_cast<uint32_t>(phdr.p_vaddr), std::vector<uint8_t>(phdr.p_memsz, 0)};
        std::copy_n(file + phdr.p_offset, phdr.p_filesz, segment.bytes.begin());
        image.segments.push_back(std::move(segment));
    }
    if (image.segments.empty()) throw InputError(name + ": no loadable segment");
    read_symbol_table(elf.get(), image.symbols);
    return image;
}

Symbols read_map(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw InputError(path.string() + ": cannot open link map");
    Symbols symbols;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty()) continue;
        const size_t space = line.find(' ');
        // A line without a space gets an empty value, which then fails the prefix test.
        const std::string_view value = space == std::string::npos ? "" : std::string_view(line).substr(space + 1);
        uint32_t address = 0;
        const bool hex = value.starts_with("0x") || value.starts_with("0X");
        // from_chars does not take a 0x prefix, so it is stepped over by hand. A value above 32
        // bits sets ec, and trailing text, a carriage return among it, leaves end short of the
        // line's end; both are refused.
        auto [end, ec] = std::from_chars(value.data() + (hex ? 2 : 0), value.data() + value.size(), address, 16);
        if (space == 0 || !hex || ec != std::errc() || end != value.data() + value.size()) {
            throw InputError(path.string() + ":" + std::to_string(number) + ": expected 'symbol 0xADDRESS'");
        }
        symbols[line.substr(0, space)] = address;
    }
    return symbols;
}

// boot.elf gives boot.map; a name without an extension gets .map appended.
std::filesystem::path default_map_path(const std::filesystem::path& image) {
    std::filesystem::path map = image;
    return map.replace_extension(".map");
}

// The order must follow Phase. The first code_phase_count names also form the link map symbols
// that make_layout looks up, such as __phase_startup_start, so renaming one here changes what the
// map must contain.
const char* phase_name(Phase phase) {
    static const char* const names[phase_count] = {"startup", "console", "header", "decoding",
                                                   "kernel_caches", "main", "kernel", "other"};
    return names[static_cast<int>(phase)];
}

// Reads byte 0 and bytes 5 to 12, so the caller must supply 13 bytes. For a properties byte of 93,
// lc is 93 % 9 = 3, lp is 10 % 5 = 0 and pb is 93 / 45 = 2. From 225 up the three stay zero.
PayloadHeader parse_payload_header(const uint8_t* bytes) {
    PayloadHeader header;
    header.properties = bytes[0];
    header.properties_valid = bytes[0] < 9 * 5 * 5;
    if (header.properties_valid) {
        header.lc = bytes[0] % 9;
        header.lp = bytes[0] / 9 % 5;
        header.pb = bytes[0] / 45;
    }
    // The size is little-endian, so the loop starts at its top byte and shifts the lower ones in.
    for (int i = 7; i >= 0; --i) header.stated_size = header.stated_size << 8 | bytes[5 + i];
    return header;
}

AddressRange Layout::kernel_area() const {
    const uint32_t size = static_cast<uint32_t>(header.stated_size);
    // Cannot wrap in a layout from make_layout, which refuses a kernel area above the image. A
    // stated size of all ones, LZMA's mark for an unknown size, is cut to this limit.
    const uint32_t limit = image_start - kernel_address;
    return {kernel_address, kernel_address + std::min(size, limit)};
}

AddressRange Layout::workspace() const {
    if (!header.properties_valid) return {workspace_start, workspace_start};
    // With lc 3 and lp 0 this is 4 * (1846 + 6144) = 31960 bytes. The largest valid pair, 8 and 4,
    // gives 12590296, well within 32 bits.
    return {workspace_start, workspace_start + 4 * (1846 + (768u << (header.lc + header.lp)))};
}

// The order of the tests matters: the image start comes first because the room is measured from
// it, then the chain, whose rising order keeps the later subtractions from wrapping. The first
// broken rule throws.
Layout make_layout(const Symbols& symbols, const ElfImage& elf, ImagePlace place, uint32_t ram_size) {
    // The regions from the link address up, each boundary at or above the one before.
    const Named chain[] = {required(symbols, "__image_start"),      required(symbols, "__code_end"),
                           required(symbols, "__payload_start"),    required(symbols, "__payload_end"),
                           required(symbols, "__state_words_start"), required(symbols, "__state_words_end"),
                           required(symbols, "__loader_stack_top"), required(symbols, "__workspace_start")};
    const auto& [image_start, code_end, payload_start, payload_end, state_words_start, state_words_end,
                 loader_stack_top, workspace_start] = chain;
    const Named load_address = required(symbols, "__load_address");
    const Named kernel_area = required(symbols, "__kernel_area");

    const uint32_t image_physical = image_start.value & mips::physical_mask;
    // KSEG0 and KSEG1 together span 0x40000000 bytes. An address below kseg0 wraps to a large
    // difference, so one comparison refuses both sides.
    if (image_start.value - kseg0 >= 0x40000000 || image_physical >= ram_size) refuse(image_start, "lies outside RAM");
    // With 64 MiB of RAM and an image at 0x81000000, the room is 0x04000000 - 0x01000000 =
    // 0x03000000 bytes.
    const uint64_t room = ram_size - image_physical;  // RAM from the image's start up
    const std::string ram_end = "lies past the end of RAM at physical " + hex(ram_size);
    for (size_t i = 1; i < std::size(chain); ++i) {
        if (chain[i].value < chain[i - 1].value) refuse(chain[i], "lies below " + named(chain[i - 1]));
        if (chain[i].value - image_start.value > room) refuse(chain[i], ram_end);
    }
    if (payload_end.value - payload_start.value < 13) {
        refuse(payload_end, "leaves no room for the 13-byte LZMA header behind " + named(payload_start));
    }
    // The XOR keeps the bits in which the addresses differ. A kernel area in KSEG0 under an image
    // in KSEG1 passes the first test but fails this one; kernel_area needs both in one segment to
    // clamp by subtraction.
    if (kernel_area.value > image_start.value || ((kernel_area.value ^ image_start.value) & segment_bits) != 0) {
        refuse(kernel_area, "must lie in RAM below " + named(image_start));
    }

    Layout layout;
    layout.image_start = image_start.value;
    layout.load_address = load_address.value;
    layout.code_end = code_end.value;
    layout.payload = {payload_start.value, payload_end.value};
    layout.state_words = {state_words_start.value, state_words_end.value};
    layout.loader_stack_top = loader_stack_top.value;
    layout.workspace_start = workspace_start.value;
    layout.kernel_address = kernel_area.value;
    const std::string code = "lies outside the code " + hex(image_start.value) + "-" + hex(code_end.value);
    for (int i = 0; i < code_phase_count; ++i) {
        const std::string name = std::string("__phase_") + phase_name(static_cast<Phase>(i));
        const std::string start_name = name + "_start", end_name = name + "_end";
        const Named start = required(symbols, start_name.c_str()), end = required(symbols, end_name.c_str());
        if (start.value < image_start.value || start.value > code_end.value) refuse(start, code);
        // Both bounds are inclusive, since an end is exclusive, and an empty phase is accepted.
        if (end.value < start.value || end.value > code_end.value) {
            refuse(end, end.value < start.value ? "lies below " + named(start) : code);
        }
        layout.phases[i] = {start.value, end.value};
    }

    // The raw image lies in one segment where the board starts it.
    const Named& at = place == ImagePlace::load_address ? load_address : image_start;
    const uint32_t image_size = payload_end.value - image_start.value;
    const auto segment = std::find_if(elf.segments.begin(), elf.segments.end(), [&](const Segment& s) {
        // An address below the segment wraps to a large difference, so this one test covers both
        // ends.
        return at.value - s.address < s.bytes.size();
    });
    if (segment == elf.segments.end()) refuse(at, "lies in no segment of the image file");
    const uint32_t segment_rest = static_cast<uint32_t>(segment->bytes.size() - (at.value - segment->address));
    if (image_size > segment_rest) {
        refuse(payload_end, "lies past the end of the segment that holds the image (at " +
                                hex(image_start.value + segment_rest) + ")");
    }
    // The payload's offset within the image is the same at both places, so it is taken from link
    // addresses and added to where the image really lies. The size test above keeps the 13 bytes
    // inside the segment.
    layout.header =
        parse_payload_header(segment->bytes.data() + (at.value - segment->address) + layout.payload.begin - layout.image_start);

    // This check has to wait until now because the size depends on the header's lc and lp. Refused
    // properties give size zero and pass.
    const uint32_t workspace_size = layout.workspace().size();
    if (uint64_t{workspace_start.value} + workspace_size - image_start.value > room) {
        refuse(workspace_start, "with a workspace of " + std::to_string(workspace_size) + " bytes (lc " +
                                    std::to_string(layout.header.lc) + ", lp " + std::to_string(layout.header.lp) +
                                    ") " + ram_end);
    }
    return layout;
}

}  // namespace boardsim
