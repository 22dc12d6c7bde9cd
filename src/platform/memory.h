/*
 * Memory for the per-call buffers of the library.
 *
 * Each function lives in a source file of its own pair (heap.cpp,
 * zeroed_block_*.cpp) so that a test build can link its own definitions in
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

/* Returns a block of `bytes` bytes, every one of them zero, or null when
 * none can be had. Used for the receive buffer, which is had afresh for
 * every receive. */
void* allocateZeroedBlock(size_t bytes) noexcept;

/* Gives back a block from allocateZeroedBlock, with the same `bytes`; null is
 * ignored. */
void releaseZeroedBlock(void* block, size_t bytes) noexcept;

}  // namespace platform

#endif  // TAMBRO_PLATFORM_MEMORY_H
