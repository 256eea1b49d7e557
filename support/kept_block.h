// kept_block.h - one big block of memory kept, once it is freed, for the
// next request of its very size, and the huge-page advice for big blocks.
// Used by our engine for its arrays' blocks and by the Python bridge for
// the buffers of the numpy arrays it makes (header only: each keeps its own),
// so it stands apart from the engine: the bridge has it with any engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <utility>

namespace zelkept {

// Blocks from this size on are advised to the kernel for huge pages, as
// numpy does for its own: writing a fresh block of tens of megabytes then
// takes 512 times fewer page faults.
constexpr size_t kHugePageBlock = size_t{4} << 20;

// Kept blocks larger than this are left for the kernel to reclaim.  The C
// library maps blocks this large on their own whatever came before (its
// largest threshold for mapping).
constexpr size_t kMappedBlock = size_t{32} << 20;

// Gives the whole pages of a block of bytes at p the advice, pages of page
// bytes (advice only: its failure changes nothing).
inline void advisePages(void *p, size_t bytes, int advice, uintptr_t page = 4096) {
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, advice);
}

// Advises a block of bytes at p for huge pages when it is big.
inline void adviseHugePages(void *p, size_t bytes) {
    if (p && bytes >= kHugePageBlock)
        advisePages(p, bytes, MADV_HUGEPAGE);
}

// The last block freed (from malloc) of least to most bytes, kept under a
// lock for the next request of exactly its size.  At most one block is
// kept, and only until a request of another size it would have served
// comes, which gives it back to the C library first.  A kept block larger
// than kMappedBlock is also marked for the kernel to take its pages back
// when memory runs short, so that keeping it never holds memory the system
// needs; until then, the next block of its size is written without
// faulting a page in (and zeroing it).  Its contents may be lost: a kept
// block serves only requests that write all of it.
class KeptBlock {
public:
    KeptBlock(size_t least, size_t most) : least_(least), most_(most) {}
    KeptBlock(const KeptBlock &) = delete;
    KeptBlock &operator=(const KeptBlock &) = delete;

    // A block of bytes to be written whole: the kept block when it has
    // exactly bytes, else one from malloc (a kept block of another size is
    // freed first, and a block that cannot be had frees the kept one and
    // is tried again), advised for huge pages when big; null when memory
    // ran out.
    void *allocate(size_t bytes) {
        if (void *kept = take(bytes))
            return kept;
        void *p = std::malloc(bytes);
        if (!p && clear())
            p = std::malloc(bytes);
        adviseHugePages(p, bytes);
        return p;
    }

    // Frees data, a block of bytes from malloc, or keeps it when its size
    // fits (the one kept before is freed).
    void release(void *data, size_t bytes) {
        if (data && fits(bytes)) {
#ifdef MADV_FREE
            // Whole huge pages only, which the kernel keeps whole (the C
            // library's own record of the block lies before it, in the
            // page where it starts).  Smaller blocks, 32 MB at most, are
            // kept as they are.
            if (bytes > kMappedBlock)
                advisePages(data, bytes, MADV_FREE, uintptr_t{2} << 20);
#endif
            std::lock_guard<std::mutex> hold(m_);
            std::swap(data_, data);
            bytes_ = bytes;
        }
        std::free(data);
    }

    // Frees the kept block, if any: for a request that failed without it.
    // True when there was one.
    bool clear() {
        void *data;
        {
            std::lock_guard<std::mutex> hold(m_);
            bytes_ = 0;
            data = std::exchange(data_, nullptr);
        }
        bool had = data != nullptr;
        std::free(data);
        return had;
    }

    // True when a block of bytes is of a size that is kept.
    bool fits(size_t bytes) const {
        return bytes >= least_ && bytes <= most_;
    }

private:
    // The kept block when it has exactly bytes (it is then no longer
    // kept), else null; for a size that is kept, a kept block of another
    // size is freed.
    void *take(size_t bytes) {
        if (!fits(bytes))
            return nullptr;
        void *other;
        {
            std::lock_guard<std::mutex> hold(m_);
            if (bytes_ == bytes) {
                bytes_ = 0;
                return std::exchange(data_, nullptr);
            }
            bytes_ = 0;
            other = std::exchange(data_, nullptr);
        }
        std::free(other);
        return nullptr;
    }

    std::mutex m_;
    void *data_ = nullptr;
    size_t bytes_ = 0;
    const size_t least_;
    const size_t most_;
};

}  // namespace zelkept
