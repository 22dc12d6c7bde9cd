/*
 * The test variant of TAMBRO.dll: the library with the allocation seam
 * (tests/support/allocation_seam.h) in place of its own memory functions, and
 * these functions exported beside the five entry points so that the host can
 * fail a chosen allocation inside the DLL and count what was given back. The
 * host finds them by name (GetProcAddress); the shipped DLL has none of them.
 */
#ifndef TAMBRO_TESTS_WINDOWS_SEAM_CONTROLS_H
#define TAMBRO_TESTS_WINDOWS_SEAM_CONTROLS_H

/* Which allocations: format names and string copies, or the receive buffer. */
enum TestSeamKind { TEST_SEAM_HEAP = 0, TEST_SEAM_ZEROED_BLOCK = 1 };

/* Counts, and failures still to come, cleared. */
typedef void (*TestSeamReset)(void);
/* The nth allocation of `kind` from now fails (1: the next one). */
typedef void (*TestSeamFail)(int kind, int nth);
/* Allocations of `kind` since the reset, failed ones included. */
typedef int (*TestSeamAllocations)(int kind);
/* Blocks of `kind` handed out and not given back. */
typedef int (*TestSeamOutstanding)(int kind);
/* Releases of blocks the seam did not hand out, or with the wrong size. */
typedef int (*TestSeamMismatched)(void);

#define TEST_SEAM_RESET "testSeamReset"
#define TEST_SEAM_FAIL "testSeamFail"
#define TEST_SEAM_ALLOCATIONS "testSeamAllocations"
#define TEST_SEAM_OUTSTANDING "testSeamOutstanding"
#define TEST_SEAM_MISMATCHED "testSeamMismatched"

#endif /* TAMBRO_TESTS_WINDOWS_SEAM_CONTROLS_H */
