/*
 * The exported controls of the test variant of TAMBRO.dll (seam_controls.h),
 * each a plain cdecl wrapper of the allocation seam's own function.
 */
#include "seam_controls.h"

#include "allocation_seam.h"

namespace {

allocseam::Kind kindOf(int kind) {
    return kind == TEST_SEAM_HEAP ? allocseam::Kind::HEAP : allocseam::Kind::ZEROED_BLOCK;
}

}  // namespace

extern "C" {

__declspec(dllexport) void testSeamReset(void) {
    allocseam::reset();
}

__declspec(dllexport) void testSeamFail(int kind, int nth) {
    allocseam::failAllocation(kindOf(kind), nth);
}

__declspec(dllexport) int testSeamAllocations(int kind) {
    return allocseam::allocations(kindOf(kind));
}

__declspec(dllexport) int testSeamOutstanding(int kind) {
    return allocseam::outstanding(kindOf(kind));
}

__declspec(dllexport) int testSeamMismatched(void) {
    return allocseam::mismatchedReleases();
}

}  // extern "C"
