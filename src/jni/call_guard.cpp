#include "jni/call_guard.h"

#include "platform/fault_guard.h"

namespace tambro {

namespace {

struct GuardedWork {
    void (*work)(void* callState);
    void* callState;
    bool completed;
};

/* The try is the innermost layer, inside the fault guard, so an exception is
 * caught before it could unwind through the platform's fault registration. */
void runCatchingExceptions(void* arg) noexcept {
    GuardedWork* guarded = static_cast<GuardedWork*>(arg);
    try {
        guarded->work(guarded->callState);
        guarded->completed = true;
    } catch (...) {
    }
}

}  // namespace

bool runGuarded(void (*work)(void* callState), void* callState) noexcept {
    GuardedWork guarded = {work, callState, false};
    const bool noFault = platform::runWithFaultGuard(runCatchingExceptions, &guarded);
    return noFault && guarded.completed;
}

}  // namespace tambro
