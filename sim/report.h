// How a run is shown: the end in one line, the figures as text or JSON, and
// the console as a serial terminal shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace boardsim {

// A serial terminal shows LF CR as one line end: drops the CR after each LF.
class TerminalFilter {
public:
    // Appends what the terminal shows of byte to out.
    void feed(uint8_t byte, std::string& out) {
        if (!(after_line_feed_ && byte == '\r')) out.push_back(static_cast<char>(byte));
        after_line_feed_ = byte == '\n';
    }

private:
    bool after_line_feed_ = false;
};

std::string terminal_text(const std::vector<uint8_t>& bytes);

struct ReportOptions {
    bool with_timing = true;  // wall time, the one figure that differs between runs
};

std::string describe_kernel_entry(const KernelEntry& entry, const Config& config);
// One line, or two after a kernel run (its entry, then its end).
std::string describe_end(const RunResult& result, const Config& config);
std::string stats_text(const Board& board, const RunResult& result, const ReportOptions& options);
std::string json_report(const Board& board, const RunResult& result, const ReportOptions& options);

}  // namespace boardsim
