#include "platform/memory.h"

#include <sys/mman.h>

namespace platform {

/* An anonymous private mapping: the kernel maps every page to the shared
 * zero page until it is written, so untouched pages cost nothing. */
void* allocateZeroedPages(size_t bytes) noexcept {
    if (bytes == 0) return nullptr;
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void releaseZeroedPages(void* block, size_t bytes) noexcept {
    if (block != nullptr) munmap(block, bytes);
}

}  // namespace platform
