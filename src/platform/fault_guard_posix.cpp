#include "platform/fault_guard.h"

namespace platform {

/* The JVM owns the signal handlers of its process (it uses SIGSEGV itself for
 * null checks and safepoints), so on these hosts a fault is not caught here:
 * the guard just runs fn. */
bool runWithFaultGuard(void (*fn)(void* arg), void* arg) noexcept {
    fn(arg);
    return true;
}

}  // namespace platform
