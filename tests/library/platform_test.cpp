/*
 * The platform layer with the library's own memory functions, and the guard.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "jni/call_guard.h"
#include "platform/memory.h"

/* Under AddressSanitizer an allocation it cannot satisfy gives null, as the C
 * heap does in a user's process, instead of ending the test; read only when
 * the sanitizer is built in. */
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

TEST(ZeroedBlock, everyBlockComesZeroedEvenAfterADirtiedOne) {
    const size_t size = 1000001;
    for (int round = 0; round < 3; ++round) {
        unsigned char* block = static_cast<unsigned char*>(platform::allocateZeroedBlock(size));
        ASSERT_NE(block, nullptr);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
        std::memset(block, 0xEE, size);
        platform::releaseZeroedBlock(block, size);
    }
}

TEST(ZeroedBlock, anImpossibleSizeGivesNull) {
    EXPECT_EQ(platform::allocateZeroedBlock(0), nullptr);
    EXPECT_EQ(platform::allocateZeroedBlock(SIZE_MAX - 4095), nullptr);
    platform::releaseZeroedBlock(nullptr, 100);
}

int completedSteps;

void completes(void*) {
    ++completedSteps;
}
void throwsRuntimeError(void*) {
    ++completedSteps;
    throw std::runtime_error("x");
}
void throwsBadAlloc(void*) {
    ++completedSteps;
    throw std::bad_alloc();
}
void throwsInt(void*) {
    ++completedSteps;
    throw 42;
}
void setsState(void* state) {
    *static_cast<int*>(state) = 7;
}

TEST(CallGuard, tellsAWorkThatRanToItsEndFromOneThatThrew) {
    struct Case {
        const char* what;
        void (*work)(void*);
        bool completed;
    };
    const Case cases[] = {
        {"returns", completes, true},
        {"std::runtime_error", throwsRuntimeError, false},
        {"std::bad_alloc", throwsBadAlloc, false},
        {"not a std::exception", throwsInt, false},
    };
    for (const Case& c : cases) {
        completedSteps = 0;
        EXPECT_EQ(tambro::runGuarded(c.work, nullptr), c.completed) << c.what;
        EXPECT_EQ(completedSteps, 1) << c.what;
    }
    int state = 0;
    EXPECT_TRUE(tambro::runGuarded(setsState, &state));
    EXPECT_EQ(state, 7);
}

}  // namespace
