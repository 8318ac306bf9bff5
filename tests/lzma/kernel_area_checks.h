// What a run left in the kernel area: the expected bytes from its start, the
// fill byte behind them, and every canary intact.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "loader_harness.h"

inline std::vector<uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline void expect_area(const loader_harness::Board& board, const std::vector<uint8_t>& expected) {
    const auto area = board.kernel_area();
    ASSERT_GE(area.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area.begin())) << "output differs";
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<ptrdiff_t>(expected.size()), area.end(),
                            [](uint8_t b) { return b == loader_harness::kernel_fill; }))
        << "kernel area written behind the output";
    EXPECT_TRUE(board.canaries_intact());
}
