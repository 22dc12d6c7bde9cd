/*
 * The processor-fault guard when the library is built with MSVC: the
 * compiler's own structured exception handling. __except takes processor
 * faults raised while fn runs on this thread and lets every other exception
 * go on to the handlers further out, the JVM's among them. The C++ objects
 * of the abandoned frames are not destroyed, as with the mingw guards.
 */
#include "platform/fault_guard.h"

#include <windows.h>

#include "platform/windows/processor_fault.h"

namespace platform {

bool runWithFaultGuard(void (*fn)(void* arg), void* arg) noexcept {
    __try {
        fn(arg);
    } __except (isProcessorFault(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER
                                                     : EXCEPTION_CONTINUE_SEARCH) {
        return false;
    }
    return true;
}

}  // namespace platform
