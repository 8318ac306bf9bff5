// Where the loader may store, by how far the boot has come: each region of
// the link map opens at the step that owns it, so a store that lands in the
// right place at the wrong time is caught as well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "mips.h"

namespace boardsim {

// How far the boot has come, as the blocks that ran tell it.
struct BootProgress {
    Phase running = Phase::startup;  // phase of the running block
    bool relocating = false;         // start-up runs away from its link address
    bool main_started = false;       // the main routine's first block has run
    bool decoding_started = false;   // the decoding step's first block has run
};

class WritePolicy {
public:
    enum Region : uint8_t { copy_destination, kernel_area, state_words, loader_stack, workspace, elsewhere };

    static bool allowed(Region region, const BootProgress& p) {
        switch (region) {
        case copy_destination: return p.running == Phase::startup && p.relocating;
        case kernel_area: return p.decoding_started;
        case state_words: return p.running == Phase::startup || p.main_started;
        case loader_stack:
        case workspace: return p.main_started;
        case elsewhere: return false;
        }
        return false;
    }

    // extra: ranges the loader may always store to (test buffers). A routine
    // call runs as the main routine's callee.
    void reset(const Layout& layout, const std::vector<AddressRange>& extra, bool routine_call) {
        regions_[copy_destination] = physical({layout.image_start, layout.state_words.begin});
        regions_[kernel_area] = physical(layout.kernel_area());
        regions_[state_words] = physical(layout.state_words);
        regions_[loader_stack] = physical({layout.state_words.end, layout.loader_stack_top});
        regions_[workspace] = physical(layout.workspace());
        extra_.clear();
        for (const AddressRange& r : extra) extra_.push_back(physical(r));
        progress_ = BootProgress{};
        progress_.main_started = routine_call;
    }

    // The block about to run; true when a region opened for the rest of the run.
    bool enter_block(Phase phase, bool at_link_address) {
        if (phase == progress_.running && at_link_address != progress_.relocating) return false;  // most blocks
        progress_.running = phase;
        progress_.relocating = !at_link_address;
        bool opened = false;
        if (phase == Phase::main && !progress_.main_started) opened = progress_.main_started = true;
        if (phase == Phase::decoding && !progress_.decoding_started) opened = progress_.decoding_started = true;
        return opened;
    }

    Region region_of(uint32_t physical_address) const {
        for (int r = 0; r < elsewhere; ++r) {
            if (regions_[r].contains(physical_address)) return static_cast<Region>(r);
        }
        return elsewhere;
    }

    // On every tracked store: kept apart from the message, which is rarely needed.
    bool allows(uint32_t physical_address) const {
        return allowed(region_of(physical_address), progress_) ||
               std::any_of(extra_.begin(), extra_.end(), [&](auto& r) { return r.contains(physical_address); });
    }

    // Why a store at a physical address is refused now, or nothing.
    std::optional<std::string> refusal(uint32_t physical_address) const {
        if (allows(physical_address)) return std::nullopt;
        const Region region = region_of(physical_address);
        if (region == elsewhere) return "store outside the write policy during " + running();
        return "store into the " + std::string(region_name(region)) + " during " + running() +
               ", which the write policy allows " + when_allowed(region);
    }

    // Physical ranges where every store is allowed from now to the end of the run.
    std::vector<AddressRange> open_for_good() const {
        std::vector<AddressRange> open = extra_;
        if (progress_.decoding_started) open.push_back(regions_[kernel_area]);
        if (progress_.main_started) {
            for (Region r : {state_words, loader_stack, workspace}) open.push_back(regions_[r]);
        }
        std::erase_if(open, [](const AddressRange& r) { return r.size() == 0; });
        return open;
    }

    static const char* region_name(Region region) {
        switch (region) {
        case copy_destination: return "relocated copy";
        case kernel_area: return "kernel area";
        case state_words: return "state words";
        case loader_stack: return "loader stack";
        case workspace: return "probability workspace";
        case elsewhere: return "rest of memory";
        }
        return "?";
    }

private:
    static AddressRange physical(AddressRange r) {
        const uint32_t begin = r.begin & mips::physical_mask;
        return {begin, begin + r.size()};
    }
    static const char* when_allowed(Region region) {
        switch (region) {
        case copy_destination: return "only to start-up on the relocation path";
        case kernel_area: return "from the decoding step on";
        case state_words: return "to start-up's zeroing and from the main routine on";
        default: return "from the main routine on";
        }
    }
    std::string running() const {
        std::string text = phase_name(progress_.running);
        if (progress_.running == Phase::startup) text += progress_.relocating ? " (relocating)" : " (in place)";
        return text;
    }

    AddressRange regions_[elsewhere];
    std::vector<AddressRange> extra_;
    BootProgress progress_;
};

}  // namespace boardsim
