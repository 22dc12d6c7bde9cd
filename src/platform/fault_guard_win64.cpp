/*
 * The processor-fault guard on 64-bit Windows: table-based structured
 * exception handling.
 *
 * x64 Windows finds a frame's exception handler in the function table of its
 * image, not in a chain that code registers at run time. The guard therefore
 * calls fn from a small assembly frame, tambroGuardedCall, whose table entry
 * names tambroFaultFrameHandler. The dispatcher offers a fault raised in fn to
 * the handlers of fn's own frames first (the runtime's own handlers keep
 * their faults), then to this one. It takes processor faults only and resumes
 * the guard by longjmp; every other exception, and every exception raised
 * outside fn or on another thread, goes on to the handlers further out, the
 * JVM's among them.
 *
 * The resume restores the stack and the callee-saved registers and runs no
 * destructor of the abandoned frames (GCC's __builtin_longjmp does no
 * unwinding). Wine's dispatcher links a record of its own to the thread's
 * ExceptionList while it runs a handler; the guard sets that list back to
 * what it was on entry, so nothing of the abandoned dispatch stays behind.
 */
#include "platform/fault_guard.h"

#include <windows.h>

#include "platform/windows/processor_fault.h"

namespace platform {

namespace {

/* What tambroGuardedCall calls, and where the handler resumes. The layout of
 * fn and arg is fixed by fault_guard_win64_frame.S. */
struct GuardedCall {
    void (*fn)(void* arg);
    void* arg;
    void* resumePoint[5]; /* the buffer of __builtin_setjmp */
};

/* The offset at which tambroGuardedCall keeps its GuardedCall pointer. */
constexpr size_t GUARDED_CALL_SLOT = 32;

/* The thread's ExceptionList, the first word of its information block at
 * gs:[0]. Accessed with asm of our own so that the compiler neither caches
 * nor moves the accesses. */
void* exceptionList() noexcept {
    void* list;
    asm volatile("movq %%gs:0, %0" : "=r"(list) : : "memory");
    return list;
}

void setExceptionList(void* list) noexcept {
    asm volatile("movq %0, %%gs:0" : : "r"(list) : "memory");
}

}  // namespace

extern "C" void tambroGuardedCall(GuardedCall* call);

/* Called by the exception dispatcher for an exception that no frame inside
 * fn handled, once while it searches for a handler and again while a handler
 * further out unwinds the stack. Takes a processor fault in the search by
 * resuming the guard, which never returns here. */
extern "C" EXCEPTION_DISPOSITION tambroFaultFrameHandler(EXCEPTION_RECORD* record,
                                                         void* establisherFrame, CONTEXT*, void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        !isProcessorFault(record->ExceptionCode)) {
        return ExceptionContinueSearch;
    }
    GuardedCall* call =
        *reinterpret_cast<GuardedCall**>(static_cast<char*>(establisherFrame) + GUARDED_CALL_SLOT);
    __builtin_longjmp(call->resumePoint, 1);
}

bool runWithFaultGuard(void (*fn)(void* arg), void* arg) noexcept {
    GuardedCall call;
    call.fn = fn;
    call.arg = arg;
    void* const listBefore = exceptionList();
    if (__builtin_setjmp(call.resumePoint) != 0) {
        setExceptionList(listBefore);
        return false;
    }
    tambroGuardedCall(&call);
    return true;
}

}  // namespace platform
