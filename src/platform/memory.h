/*
 * Memory for the per-call buffers of the library.
 *
 * Each function lives in a source file of its own pair (heap.cpp,
 * zeroed_pages_*.cpp) so that a test build can link its own definitions in
 * their place and fail an allocation on demand; the library carries no such
 * hook itself.
 */
#ifndef TAMBRO_PLATFORM_MEMORY_H
#define TAMBRO_PLATFORM_MEMORY_H

#include <stddef.h>

namespace platform {

/* Returns a block of at least `bytes` bytes from the heap, with unspecified
 * contents, or null when none can be had. Used for small buffers: format
 * names and string copies. */
void* allocateHeap(size_t bytes) noexcept;

/* Releases a block from allocateHeap; null is ignored. */
void releaseHeap(void* block) noexcept;

/* Returns `bytes` bytes of zero-filled memory taken straight from the system,
 * or null when none can be had. The system hands the pages over already
 * zeroed and supplies each one on first touch, so the cost grows with the
 * part actually written, not with `bytes`. */
void* allocateZeroedPages(size_t bytes) noexcept;

/* Returns a block from allocateZeroedPages, given with the same `bytes`, to
 * the system; null is ignored. */
void releaseZeroedPages(void* block, size_t bytes) noexcept;

}  // namespace platform

#endif  // TAMBRO_PLATFORM_MEMORY_H
