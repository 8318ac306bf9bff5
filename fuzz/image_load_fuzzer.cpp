// libFuzzer target over the simulator's loading of a boot image (read_elf,
// read_map, make_layout, Board::load_boot_image) and a short run of what it
// accepted.  An input is an ELF file and a link map, split at the first
// separator line.  Whatever the two files hold, the board either boots them
// or refuses them with one InputError; the sanitisers catch everything else.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "board.h"

namespace {

constexpr std::string_view separator = "\n--map--\n";

std::filesystem::path temp_file(const char* suffix) {
    // One pair of files per process: -fork runs several at once.
    return std::filesystem::temp_directory_path() /
           ("image_load_fuzzer-" + std::to_string(getpid()) + suffix);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(separator);
    if (split == std::string_view::npos) return 0;
    static const std::filesystem::path elf = temp_file(".elf"), map = temp_file(".map");
    write_file(elf, input.substr(0, split));
    write_file(map, input.substr(split + separator.size()));

    boardsim::Config config;
    // The least RAM that holds a link map at the loader's link address
    // (0x82000000) with its stack and a small workspace.
    config.ram_size = 34u << 20;
    config.budget = 200'000;
    try {
        boardsim::Board board(config);
        board.load_boot_image(elf, map);
        board.run();
    } catch (const boardsim::InputError&) {
        // Refused: the one outcome for bad input.
    }
    // Read in full by now; -fork's many processes would leave many pairs.
    std::filesystem::remove(elf);
    std::filesystem::remove(map);
    return 0;
}
