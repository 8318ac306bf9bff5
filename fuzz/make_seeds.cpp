// Writes the fuzzer's seed streams: crafted ones with every kind of symbol
// under several properties, with and without an end marker, so that the
// fuzzer starts from streams that reach deep into the decoder.
#include <stdio.h>

#include <string>

#include "lzma_crafter.h"

using lzma_crafter::Properties;
using lzma_crafter::StreamCrafter;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
        return 2;
    }
    // Small lc + lp: a workspace of millions of entries slows every run derived from it.
    const Properties properties[] = {{3, 0, 2}, {1, 2, 2}, {0, 0, 0}, {0, 4, 4}};
    int written = 0;
    for (const Properties& p : properties) {
        for (const bool end_marker : {false, true}) {
            StreamCrafter c(p);
            c.literals("seed stream: ").match(6, 4).literal('#').short_repeat();
            c.literals("0123456789abcdef").match(17, 30).repeat(1, 5).repeat(2, 3).repeat(3, 2);
            c.match(150, 273).repeat(0, 40).literals("end");
            if (end_marker) c.end_marker();
            const std::vector<uint8_t> payload = c.payload(c.decoded().size() + (end_marker ? 10 : 0));
            const std::string path = std::string(argv[1]) + "/crafted-" + std::to_string(written++);
            FILE* out = fopen(path.c_str(), "wb");
            if (!out || fwrite(payload.data(), 1, payload.size(), out) != payload.size() || fclose(out) != 0) {
                perror(path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
