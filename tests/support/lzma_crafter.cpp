/*
 * Turns requested LZMA symbols into range-coded bytes while tracking what a decoder would hold at
 * the same point. Each symbol method picks adaptive probabilities from state_ and the output
 * position, codes its bits through encode_bit, and then, except for the end marker, updates state_
 * and decoded_, and where needed reps_. That order matters, because a decoder chooses its
 * probabilities before it knows the symbol. finish() flushes a copy of the coder's output, so more
 * symbols may follow it.
 */
#include "lzma_crafter.h"

#include <stdexcept>

namespace lzma_crafter {
namespace {

constexpr unsigned probability_bits = 11;
constexpr uint16_t probability_half = 1u << (probability_bits - 1);
constexpr unsigned move_bits = 5;
// With the range at least this large between bits, range_ >> 11 is at least 2^13, which leaves
// both halves of a split non-empty.
constexpr uint32_t top_value = 1u << 24;
constexpr unsigned num_lit_states = 7;
constexpr unsigned end_pos_model_index = 14;
constexpr unsigned align_bits = 4;
// match() would need distance 0 to reach this value and refuses it, so only end_marker() codes it.
constexpr uint32_t end_marker_distance = 0xFFFFFFFFu;

template <typename Array>
void fill_half(Array& probabilities) {
    probabilities.fill(probability_half);
}

// A slot holds the position of the top bit and the bit below it. For 10 (binary 1010) the top bit
// is 3 and the next bit 0, giving slot 6; 12 gives slot 7. The early return also keeps zero away
// from __builtin_clz, which is undefined for it.
unsigned pos_slot_of(uint32_t distance_minus_one) {
    if (distance_minus_one < 4) return distance_minus_one;
    const unsigned top_bit = 31u - static_cast<unsigned>(__builtin_clz(distance_minus_one));
    return 2 * top_bit + ((distance_minus_one >> (top_bit - 1)) & 1);
}

// The three length tables hold 8 + 8 + 256 symbols, hence 2..273. A shorter length would wrap
// around in encode_length.
void check_length(uint32_t length) {
    if (length < min_match_length || length > max_match_length)
        throw std::invalid_argument("LZMA match length must be 2..273");
}

}  // namespace

std::vector<uint8_t> header(uint8_t properties_byte, uint64_t stated_size,
                            uint32_t dictionary_size) {
    std::vector<uint8_t> bytes{properties_byte};
    // Both numbers are stored lowest byte first, and neither is checked.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(dictionary_size >> (8 * i)));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(stated_size >> (8 * i)));
    return bytes;
}

StreamCrafter::LengthCoder::LengthCoder() {
    for (auto& row : low) fill_half(row);
    for (auto& row : mid) fill_half(row);
    fill_half(high);
}

StreamCrafter::StreamCrafter(Properties properties) : properties_(properties) {
    if (properties.lc > 8 || properties.lp > 4 || properties.pb > 4)
        throw std::invalid_argument("LZMA properties: lc 0..8, lp 0..4, pb 0..4");
    // The probability arrays have no initialisers of their own, so each one must be filled here
    // before a bit is coded.
    fill_half(is_match_);
    fill_half(is_rep_);
    fill_half(is_rep_g0_);
    fill_half(is_rep_g1_);
    fill_half(is_rep_g2_);
    fill_half(is_rep0_long_);
    for (auto& row : pos_slot_) fill_half(row);
    fill_half(spec_pos_);
    fill_half(align_);
    literal_.assign(size_t{0x300} << (properties.lc + properties.lp), probability_half);
}

// ---- range coder ----

void StreamCrafter::shift_low() {
    // A carry out of the low 32 bits ripples into the bytes held back so far.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        // Held back are cache_ and cache_size_ - 1 bytes of 0xFF. With a carry, 0x12 0xFF 0xFF
        // goes out as 0x13 0x00 0x00.
        const auto carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t pending = cache_;
        do {
            compressed_.push_back(static_cast<uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    // When the top byte is 0xFF without a carry, it is only counted, because a later carry could
    // still change it.
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

void StreamCrafter::normalise() {
    // Noted before the loop, which raises range_ again.
    last_bit_renormalised_ = range_ < top_value;
    while (range_ < top_value) {
        range_ <<= 8;
        shift_low();
        ++renormalisations_;
    }
}

void StreamCrafter::encode_bit(Prob& probability, unsigned bit) {
    // The probability is that of a 0 bit, in 2048ths. On the first bit the range 0xFFFFFFFF and
    // probability 1024 give a bound of 0x7FFFFC00; a 0 moves the probability to 1056, a 1 to 992.
    const uint32_t bound = (range_ >> probability_bits) * probability;
    if (bit == 0) {
        range_ = bound;
        probability = static_cast<Prob>(probability + (((1u << probability_bits) - probability) >> move_bits));
    } else {
        // low_ is 64 bits wide so that a carry out of this sum survives in bit 32 until shift_low.
        low_ += bound;
        range_ -= bound;
        probability = static_cast<Prob>(probability - (probability >> move_bits));
    }
    normalise();
}

void StreamCrafter::encode_direct_bits(uint32_t value, unsigned count) {
    while (count-- != 0) {
        // Each bit gets half the range, with no probability to adapt; the highest bit goes first.
        range_ >>= 1;
        if ((value >> count) & 1) low_ += range_;
        normalise();
    }
}

void StreamCrafter::encode_tree(Prob* probabilities, unsigned bits, uint32_t symbol) {
    // The node is a leading 1 followed by the bits coded so far, so entry 0 is unused. Symbol 5 in
    // three bits visits nodes 1, 3 and 6.
    uint32_t node = 1;
    while (bits-- != 0) {
        const unsigned bit = (symbol >> bits) & 1;
        encode_bit(probabilities[node], bit);
        node = (node << 1) | bit;
    }
}

void StreamCrafter::encode_reverse_tree(Prob* probabilities, unsigned bits, uint32_t symbol) {
    // Same tree walk, but lowest bit first: symbol 6 in three bits visits nodes 1, 2 and 5.
    uint32_t node = 1;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned bit = (symbol >> i) & 1;
        encode_bit(probabilities[node], bit);
        node = (node << 1) | bit;
    }
}

std::vector<uint8_t> StreamCrafter::finish() {
    // Flushing codes low in full; the cache and low are kept so that the
    // crafter can go on after a finish() and be finished again.
    const auto saved_low = low_;
    const auto saved_cache = cache_;
    const auto saved_cache_size = cache_size_;
    const auto saved_size = compressed_.size();
    // By the fifth shift low_ is zero, so every byte held back goes out and the length matches
    // bytes_read().
    for (int i = 0; i < 5; ++i) shift_low();
    std::vector<uint8_t> result = compressed_;
    compressed_.resize(saved_size);
    low_ = saved_low;
    cache_ = saved_cache;
    cache_size_ = saved_cache_size;
    return result;
}

std::vector<uint8_t> StreamCrafter::payload(uint64_t stated_size, uint32_t dictionary_size) {
    std::vector<uint8_t> bytes = header(properties_.byte(), stated_size, dictionary_size);
    const std::vector<uint8_t> data = finish();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// ---- symbols ----

unsigned StreamCrafter::pos_state() const {
    return static_cast<unsigned>(decoded_.size()) & ((1u << properties_.pb) - 1);
}

// The distance must be at least 1; match() refuses 0 and reps_ starts out as all ones.
uint8_t StreamCrafter::byte_back(uint32_t distance) const {
    return distance <= decoded_.size() ? decoded_[decoded_.size() - distance] : 0;
}

// Copying byte by byte lets a copy overlap its own output: distance 1 and length 5 repeat the last
// byte five times.
void StreamCrafter::copy_from(uint32_t distance, uint32_t length) {
    while (length-- != 0) decoded_.push_back(byte_back(distance));
}

StreamCrafter& StreamCrafter::literal(uint8_t byte) {
    encode_bit(is_match_[state_ * max_pos_states + pos_state()], 0);
    const uint32_t position = static_cast<uint32_t>(decoded_.size());
    // The low lp position bits and the top lc bits of the previous byte choose the table. With lc
    // 3 and lp 0, a previous byte of 0x61 gives context 3.
    const uint32_t context = ((position & ((1u << properties_.lp) - 1)) << properties_.lc) +
                             (byte_back(1) >> (8 - properties_.lc));
    Prob* probabilities = &literal_[size_t{0x300} * context];
    if (state_ < num_lit_states) {
        encode_tree(probabilities, 8, byte);
    } else {
        // After a match the byte at the match distance steers the coding
        // for as long as the two agree bit by bit.
        uint32_t match_byte = byte_back(reps_[0]);
        uint32_t offset = 0x100;
        uint32_t node = 1;
        for (int i = 7; i >= 0; --i) {
            match_byte <<= 1;
            const uint32_t match_bit = match_byte & offset;
            const unsigned bit = (byte >> i) & 1;
            encode_bit(probabilities[offset + match_bit + node], bit);
            node = (node << 1) | bit;
            // offset stays 0x100 while the bits agree, selecting the table at 0x100 or 0x200 by
            // the match bit. After the first difference it is 0, and the index is the plain node.
            offset &= bit ? match_bit : ~match_bit;
        }
    }
    // Literals step back towards state 0: after a match in state 7 the states are 4, 1 and 0.
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    decoded_.push_back(byte);
    return *this;
}

StreamCrafter& StreamCrafter::literals(std::string_view text) {
    for (char c : text) literal(static_cast<uint8_t>(c));
    return *this;
}

void StreamCrafter::encode_length(LengthCoder& coder, uint32_t length, unsigned pos_state) {
    // Lengths 2..9 use low, 10..17 mid and 18..273 high, which ignores the position. Length 12 is
    // symbol 10, coded as 2 in mid.
    const uint32_t symbol = length - min_match_length;
    if (symbol < 8) {
        encode_bit(coder.choice, 0);
        encode_tree(coder.low[pos_state].data(), 3, symbol);
    } else if (symbol < 16) {
        encode_bit(coder.choice, 1);
        encode_bit(coder.choice2, 0);
        encode_tree(coder.mid[pos_state].data(), 3, symbol - 8);
    } else {
        encode_bit(coder.choice, 1);
        encode_bit(coder.choice2, 1);
        encode_tree(coder.high.data(), 8, symbol - 16);
    }
}

void StreamCrafter::encode_distance(uint32_t distance_minus_one, uint32_t length) {
    // Lengths 2, 3 and 4 have their own slot tree; all longer ones share the fourth.
    const uint32_t length_state = length - min_match_length < 3 ? length - min_match_length : 3;
    const unsigned slot = pos_slot_of(distance_minus_one);
    encode_tree(pos_slot_[length_state].data(), 6, slot);
    if (slot < 4) return;
    const unsigned footer_bits = (slot >> 1) - 1;
    // The base is the smallest value in the slot. For 10, slot 6 has two footer bits and base 8,
    // leaving 2 to code.
    const uint32_t base = (2u | (slot & 1)) << footer_bits;
    const uint32_t reduced = distance_minus_one - base;
    if (slot < end_pos_model_index) {
        // The slots' trees are packed end to end. Slot 13 begins at 96 - 13 = 83 and its highest
        // node is 31, reaching 114, the last entry.
        encode_reverse_tree(&spec_pos_[base - slot], footer_bits, reduced);
    } else {
        encode_direct_bits(reduced >> align_bits, footer_bits - align_bits);
        encode_reverse_tree(align_.data(), align_bits, reduced & ((1u << align_bits) - 1));
    }
}

StreamCrafter& StreamCrafter::match(uint32_t distance, uint32_t length) {
    // Arguments are checked before any bit is coded, so a refused call leaves the stream
    // unchanged.
    check_length(length);
    if (distance == 0) throw std::invalid_argument("LZMA match distance starts at 1");
    const unsigned ps = pos_state();
    encode_bit(is_match_[state_ * max_pos_states + ps], 1);
    encode_bit(is_rep_[state_], 0);
    encode_length(match_length_, length, ps);
    encode_distance(distance - 1, length);
    // The oldest distance drops out.
    reps_ = {distance, reps_[0], reps_[1], reps_[2]};
    state_ = state_ < num_lit_states ? 7 : 10;
    copy_from(distance, length);
    return *this;
}

StreamCrafter& StreamCrafter::short_repeat() {
    const unsigned ps = pos_state();
    encode_bit(is_match_[state_ * max_pos_states + ps], 1);
    encode_bit(is_rep_[state_], 1);
    encode_bit(is_rep_g0_[state_], 0);
    // This bit alone separates a short repeat from repeat(0, length), which codes a 1 here.
    encode_bit(is_rep0_long_[state_ * max_pos_states + ps], 0);
    state_ = state_ < num_lit_states ? 9 : 11;
    copy_from(reps_[0], 1);
    return *this;
}

StreamCrafter& StreamCrafter::repeat(unsigned slot, uint32_t length) {
    check_length(length);
    if (slot > 3) throw std::invalid_argument("LZMA keeps four recent distances");
    const unsigned ps = pos_state();
    encode_bit(is_match_[state_ * max_pos_states + ps], 1);
    encode_bit(is_rep_[state_], 1);
    if (slot == 0) {
        encode_bit(is_rep_g0_[state_], 0);
        encode_bit(is_rep0_long_[state_ * max_pos_states + ps], 1);
    } else {
        encode_bit(is_rep_g0_[state_], 1);
        if (slot == 1) {
            encode_bit(is_rep_g1_[state_], 0);
        } else {
            encode_bit(is_rep_g1_[state_], 1);
            encode_bit(is_rep_g2_[state_], slot == 2 ? 0 : 1);
        }
        // The chosen distance moves to the front; the others keep their order.
        const uint32_t distance = reps_[slot];
        // Runs downwards so that no distance is overwritten before it has moved: slot 2 of {5, 9,
        // 2, 7} gives {2, 5, 9, 7}.
        for (unsigned i = slot; i > 0; --i) reps_[i] = reps_[i - 1];
        reps_[0] = distance;
    }
    // Repeats adapt their own length coder, apart from the one match() uses.
    encode_length(repeat_length_, length, ps);
    state_ = state_ < num_lit_states ? 8 : 11;
    copy_from(reps_[0], length);
    return *this;
}

StreamCrafter& StreamCrafter::end_marker() {
    // A match of the shortest length whose distance field is all ones.
    const unsigned ps = pos_state();
    encode_bit(is_match_[state_ * max_pos_states + ps], 1);
    encode_bit(is_rep_[state_], 0);
    encode_length(match_length_, min_match_length, ps);
    // Nothing is copied, and state_ and reps_ stay as they were, so decoded() does not change.
    encode_distance(end_marker_distance, min_match_length);
    return *this;
}

}  // namespace lzma_crafter
