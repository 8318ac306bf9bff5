// A small LZMA encoder for tests: it writes exactly the symbols it is told
// to (literals, matches, short repeats, repeats of the four recent distances,
// the end marker), with chosen lc/lp/pb, so that a test gets a stream made
// for the case it checks.  It judges nothing: a match reaching before the
// first byte is encoded as asked, which is how invalid streams are made.
#pragma once

#include <stdint.h>

#include <array>
#include <ostream>
#include <string_view>
#include <vector>

namespace lzma_crafter {

inline constexpr uint32_t min_match_length = 2;
inline constexpr uint32_t max_match_length = 273;

struct Properties {
    unsigned lc = 3;
    unsigned lp = 0;
    unsigned pb = 2;
    // The header's properties byte.
    uint8_t byte() const { return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc); }
};

inline void PrintTo(const Properties& p, std::ostream* out) { *out << "lc" << p.lc << " lp" << p.lp << " pb" << p.pb; }

// The 13-byte header of a stand-alone stream.
std::vector<uint8_t> header(uint8_t properties_byte, uint64_t stated_size,
                            uint32_t dictionary_size = 1u << 20);

class StreamCrafter {
public:
    explicit StreamCrafter(Properties properties = {});

    StreamCrafter& literal(uint8_t byte);
    StreamCrafter& literals(std::string_view text);
    // distance 1 is the byte written last.
    StreamCrafter& match(uint32_t distance, uint32_t length);
    // One byte from the most recent distance.
    StreamCrafter& short_repeat();
    // A copy from recent distance number slot (0 = the most recent).
    StreamCrafter& repeat(unsigned slot, uint32_t length);
    StreamCrafter& end_marker();

    // The compressed data with the range coder flushed: the 5 start bytes and
    // everything a decoder reads for the symbols so far.
    std::vector<uint8_t> finish();
    // finish() behind a header stating stated_size.
    std::vector<uint8_t> payload(uint64_t stated_size, uint32_t dictionary_size = 1u << 20);

    // What a decoder writes for the symbols so far.  Bytes referenced before
    // the start of the output count as zero here; a decoder refuses them.
    const std::vector<uint8_t>& decoded() const { return decoded_; }

    // How many compressed bytes a decoder reads for the symbols so far: the
    // 5 start bytes and one per renormalisation.  finish() is this long.
    size_t bytes_read() const { return 5 + renormalisations_; }

    // Whether the last bit coded left the range below 2^24, so that the
    // decoder's final renormalisation needs one more input byte.
    bool ends_in_renormalisation() const { return last_bit_renormalised_; }

    Properties properties() const { return properties_; }

private:
    using Prob = uint16_t;
    static constexpr unsigned num_states = 12;
    static constexpr unsigned max_pos_states = 16;

    struct LengthCoder {
        Prob choice = 1024;
        Prob choice2 = 1024;
        std::array<std::array<Prob, 8>, max_pos_states> low;
        std::array<std::array<Prob, 8>, max_pos_states> mid;
        std::array<Prob, 256> high;
        LengthCoder();
    };

    // Range coder.
    void encode_bit(Prob& probability, unsigned bit);
    void encode_direct_bits(uint32_t value, unsigned count);
    void encode_tree(Prob* probabilities, unsigned bits, uint32_t symbol);
    void encode_reverse_tree(Prob* probabilities, unsigned bits, uint32_t symbol);
    void normalise();
    void shift_low();

    // Symbol parts.
    void encode_length(LengthCoder& coder, uint32_t length, unsigned pos_state);
    void encode_distance(uint32_t distance_minus_one, uint32_t length);
    void copy_from(uint32_t distance, uint32_t length);
    unsigned pos_state() const;
    uint8_t byte_back(uint32_t distance) const;

    Properties properties_;

    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> compressed_;
    size_t renormalisations_ = 0;
    bool last_bit_renormalised_ = false;

    unsigned state_ = 0;
    std::array<uint32_t, 4> reps_{1, 1, 1, 1};
    std::vector<uint8_t> decoded_;

    std::array<Prob, num_states * max_pos_states> is_match_;
    std::array<Prob, num_states> is_rep_;
    std::array<Prob, num_states> is_rep_g0_;
    std::array<Prob, num_states> is_rep_g1_;
    std::array<Prob, num_states> is_rep_g2_;
    std::array<Prob, num_states * max_pos_states> is_rep0_long_;
    std::array<std::array<Prob, 64>, 4> pos_slot_;
    // The decoder's table shifted up by one, so no pointer lies before it.
    std::array<Prob, 115> spec_pos_;
    std::array<Prob, 16> align_;
    LengthCoder match_length_;
    LengthCoder repeat_length_;
    std::vector<Prob> literal_;
};

}  // namespace lzma_crafter
