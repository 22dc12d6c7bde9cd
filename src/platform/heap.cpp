#include "platform/memory.h"

#include <stdlib.h>

namespace platform {

void* allocateHeap(size_t bytes) noexcept {
    /* malloc(0) may return null; a caller never asks for 0, but keep the
     * result non-null for it anyway so that null always means failure. */
    return malloc(bytes == 0 ? 1 : bytes);
}

void releaseHeap(void* block) noexcept {
    free(block);
}

}  // namespace platform
