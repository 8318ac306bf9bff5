// libFuzzer target over the header and decoding steps.  Whatever the
// payload, the steps must end in success, the refused-properties halt or the
// data error, with the exact console transcript, the cursor past the header,
// and nothing touched outside the kernel area and the workspace: the
// sanitiser watches the buffers' ends, the canaries the bytes around them.
#include <stdio.h>
#include <stdlib.h>

#include "loader_harness.h"
#include "memory_map.h"

using loader_harness::Board;
using loader_harness::Outcome;

namespace {

[[noreturn]] void fail(const char* what, Outcome outcome, const Board& board) {
    fprintf(stderr, "%s (outcome: %s, console: \"%s\")\n", what, loader_harness::outcome_name(outcome),
            board.wire().c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The link refuses an image whose payload is shorter than the header.
    if (size < 13) return 0;
    // One board for the whole run: its buffers are reused, not reallocated.
    static Board board;
    board.load(std::vector<uint8_t>(data, data + size));
    const Outcome outcome = board.run();
    if (outcome == Outcome::unexpected) fail("neither success nor a failure transcript", outcome, board);
    if (!board.canaries_intact()) fail("a write outside the kernel area or the workspace", outcome, board);
    if (payload_cursor != board.payload_start() + 13 || payload_remaining != size - 13)
        fail("the cursor is not on the compressed data", outcome, board);
    return 0;
}
