#include "LzmaDec.h"
#include "console.h"
#include "hw.h"
#include "memory_map.h"
#include "message.h"
#include "steps.h"

LOADER_MESSAGE(msg_incorrect_properties, "Incorrect LZMA stream properties!\n");
LOADER_MESSAGE(msg_system_halted, "\nSystem halted!\n");

namespace {
// Each half of the header's 64-bit size.
constexpr int size_half_bytes = 4;
}  // namespace

extern "C" uint32_t payload_next_byte() {
    --payload_remaining;
    return *payload_cursor++;
}

[[noreturn]] void halt_system() {
    console_printf(msg_system_halted);
    hw::halt();
}

void read_payload_header() {
    payload_cursor = memory_map::payload_start();
    payload_remaining = static_cast<uint32_t>(memory_map::payload_end() - memory_map::payload_start());

    // The whole header is read before anything is judged, so the cursor ends
    // on the compressed data even when the header is refused.
    Byte properties[LZMA_PROPS_SIZE];
    for (Byte& byte : properties) byte = static_cast<Byte>(payload_next_byte());
    uint32_t size_low = 0;
    for (int i = 0; i < size_half_bytes; ++i) size_low |= payload_next_byte() << (8 * i);
    kernel_size = size_low;
    // The high half of the 64-bit size: a kernel never reaches 4 GiB.
    for (int i = 0; i < size_half_bytes; ++i) payload_next_byte();

    CLzmaProps decoded;
    if (LzmaProps_Decode(&decoded, properties, LZMA_PROPS_SIZE) != SZ_OK) {
        console_printf(msg_incorrect_properties);
        halt_system();
    }
    decoder_state.lc = decoded.lc;
    decoder_state.lp = decoded.lp;
    decoder_state.pb = decoded.pb;
}
