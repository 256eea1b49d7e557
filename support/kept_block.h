// kept_block.h - one big block of memory kept, once it is freed, for the
// next request of its very size, and the huge-page advice for big blocks.
// Used by our engine for its arrays' blocks and by the Python bridge for
// the buffers of the numpy arrays it makes (header only: each keeps its own),
// so it stands apart from the engine: the bridge has it with any engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <utility>

namespace zelkept {

// Blocks from this size on are advised to the kernel for huge pages, as
// numpy does for its own: writing a fresh block of tens of megabytes then
// takes 512 times fewer page faults.
constexpr size_t kHugePageBlock = size_t{4} << 20;

// Advises the whole pages of a block of bytes at p for huge pages when the
// block is big (advice only: its failure changes nothing).
inline void adviseHugePages(void *p, size_t bytes) {
    if (!p || bytes < kHugePageBlock)
        return;
    const uintptr_t page = 4096;
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
}

// The last block freed of a size from least to most bytes, kept under a
// lock for the next request of exactly its size.
class KeptBlock {
public:
    KeptBlock(size_t least, size_t most) : least_(least), most_(most) {}
    KeptBlock(const KeptBlock &) = delete;
    KeptBlock &operator=(const KeptBlock &) = delete;

    // The kept block when it has exactly bytes (it is then no longer
    // kept), else null.
    void *take(size_t bytes) {
        if (!fits(bytes))
            return nullptr;
        std::lock_guard<std::mutex> hold(m_);
        if (bytes_ != bytes)
            return nullptr;
        bytes_ = 0;
        return std::exchange(data_, nullptr);
    }

    // Keeps data, a block of bytes, when its size fits; the block for the
    // caller to free: the one kept before, or data when it is not kept.
    void *keep(void *data, size_t bytes) {
        if (!data || !fits(bytes))
            return data;
        std::lock_guard<std::mutex> hold(m_);
        std::swap(data_, data);
        bytes_ = bytes;
        return data;
    }

    // True when a block of bytes is of a size that is kept.
    bool fits(size_t bytes) const { return bytes >= least_ && bytes <= most_; }

private:
    std::mutex m_;
    void *data_ = nullptr;
    size_t bytes_ = 0;
    const size_t least_;
    const size_t most_;
};

}  // namespace zelkept
