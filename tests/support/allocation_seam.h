/*
 * The test build's definitions of the library's memory functions
 * (platform/memory.h). Linked into a test executable as an object, they take
 * the place of the library's own, so a test can fail a chosen allocation and
 * see that every block is given back. The production library has no hook of
 * this kind.
 *
 * Heap blocks come from malloc with their bytes set to 0xA5, so that a reader
 * that counts on a zero fill the library did not make sees garbage; zeroed
 * blocks come from calloc, exactly the size asked for, so that a read past
 * the end is a read past the allocation.
 */
#ifndef TAMBRO_TESTS_SUPPORT_ALLOCATION_SEAM_H
#define TAMBRO_TESTS_SUPPORT_ALLOCATION_SEAM_H

#include <stddef.h>

namespace allocseam {

enum class Kind { HEAP, ZEROED_BLOCK };

/* Forget failures and counts; blocks still held stay held. */
void reset();

/* Make the n-th allocation of `kind` from now fail (1: the next one). */
void failAllocation(Kind kind, int nth);

/* Allocations of `kind` since reset, failed ones included. */
int allocations(Kind kind);

/* Blocks of `kind` obtained and not yet released. */
int outstanding(Kind kind);

/* Releases of zeroed blocks given a size other than the one allocated, and
 * releases of blocks the seam did not hand out. */
int mismatchedReleases();

/* The sizes asked for by the last heap and the last zeroed allocation. */
size_t lastHeapSize();
size_t lastZeroedSize();

}  // namespace allocseam

#endif  // TAMBRO_TESTS_SUPPORT_ALLOCATION_SEAM_H
