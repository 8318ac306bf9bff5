#include "LzmaDec.h"
#include "console.h"
#include "memory_map.h"
#include "message.h"
#include "steps.h"

LOADER_MESSAGE(msg_failed, "failed, ");
LOADER_MESSAGE(msg_data_error, "data error!\n");

namespace {

[[noreturn]] void fail_with_data_error() {
    console_printf(msg_failed);
    console_printf(msg_data_error);
    halt_system();
}

// At least one byte to enter, and an end at or below the link address: a
// larger kernel would be decoded over the running loader and its payload.
bool kernel_size_fits(uint32_t size) {
    return size != 0 && size <= memory_map::max_kernel_size;
}

}  // namespace

void decode_kernel() {
    decoder_state.probs = memory_map::workspace_start();
    const Byte* const input = payload_cursor;
    SizeT input_size = payload_remaining;
    const uint32_t output_size = kernel_size;
    if (!kernel_size_fits(output_size)) fail_with_data_error();

    // The one-buffer form: the kernel area is both output and dictionary.
    CLzmaDec decoder;
    decoder.prop.lc = decoder_state.lc;
    decoder.prop.lp = decoder_state.lp;
    decoder.prop.pb = decoder_state.pb;
    // A dictionary size that the output never reaches: distances stay
    // bounded by the bytes written so far, whatever the header says.
    decoder.prop.dicSize = 0xFFFFFFFFu;
    decoder.probs = decoder_state.probs;
    decoder.dic = memory_map::kernel_area();
    decoder.dicBufSize = output_size;
    LzmaDec_Init(&decoder);

    ELzmaStatus status;
    const SRes result = LzmaDec_DecodeToDic(&decoder, output_size, input, &input_size,
                                            LZMA_FINISH_ANY, &status);
    // Reaching the stated size or the end marker is success; running out of
    // input (a cut stream, or a final renormalisation with no byte left) is not.
    if (result != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT) fail_with_data_error();
}
