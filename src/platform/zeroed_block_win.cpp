#include "platform/memory.h"

#include <windows.h>

namespace platform {

/* Committed private pages are zero-filled by the system, which supplies each
 * one on first touch. */
void* allocateZeroedBlock(size_t bytes) noexcept {
    if (bytes == 0) return nullptr;
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

/* MEM_RELEASE frees the whole reservation and requires a size of 0. */
void releaseZeroedBlock(void* block, size_t) noexcept {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace platform
