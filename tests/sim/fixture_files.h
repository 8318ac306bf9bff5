// Where the simulator's tests find their fixture programs and leave their
// scratch files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "board.h"

namespace boardsim {

inline const std::string fixtures = FIXTURE_DIR;

// CTest runs each case in its own process, in parallel: one file name each.
inline std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "_" + name);
}

// A board with a fixture's boot image and its link map loaded.
inline std::unique_ptr<Board> boot_board(const std::string& name, Config config = {}) {
    auto board = std::make_unique<Board>(config);
    board->load_boot_image(fixtures + "/" + name + ".elf", fixtures + "/" + name + ".map");
    return board;
}

}  // namespace boardsim
