// Test memory below 4 GiB, where a 32-bit argument word can address it, each
// block followed by an inaccessible page so that reading past its end faults.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

class LowMemory {
public:
    LowMemory() = default;
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;
    ~LowMemory() {
        for (char* block : blocks_) munmap(block, 2 * page_size());
    }

    // Copies length characters and a NUL so that the NUL is the last
    // readable byte; returns the copy's address as an argument word.
    uint32_t place_string(const char* text, size_t length) {
        if (length + 1 > page_size()) throw std::length_error("string longer than a page");
        char* copy = guarded_page() + page_size() - (length + 1);
        memcpy(copy, text, length);
        copy[length] = '\0';
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
    }

    // An address at which any read faults.
    const char* unreadable() { return guarded_page() + page_size(); }

private:
    static size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

    // One readable page, then one that is not.
    char* guarded_page() {
        void* block = mmap(nullptr, 2 * page_size(), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (block == MAP_FAILED) throw std::runtime_error("no memory below 4 GiB");
        char* page = static_cast<char*>(block);
        blocks_.push_back(page);
        if (mprotect(page + page_size(), page_size(), PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
        return page;
    }

    std::vector<char*> blocks_;
};
