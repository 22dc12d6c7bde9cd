#include "platform/memory.h"

#include <stdlib.h>

namespace platform {

/* From the C heap, which hands each thread blocks of its own arena, rather
 * than a fresh mapping: mapping and unmapping a block on every receive takes
 * the process's address-space lock (and unmapping makes every thread of the
 * process flush the block from its TLB), which stalls the receives of every
 * other thread. calloc clears a block the heap had handed out before. */
void* allocateZeroedBlock(size_t bytes) noexcept {
    if (bytes == 0) return nullptr;
    return calloc(1, bytes);
}

void releaseZeroedBlock(void* block, size_t) noexcept {
    free(block);
}

}  // namespace platform
