/*
 * The processor-fault guard on 32-bit Windows: frame-based structured
 * exception handling.
 *
 * x86 Windows keeps a chain of exception registrations for each thread, head
 * at fs:[0] (the thread information block's ExceptionList), innermost first.
 * The guard links a registration of its own in front of the chain for the
 * time fn runs. A fault raised in fn is offered first to the registrations
 * that fn's callees made (the runtime's own handlers keep their faults), then
 * to the guard's. The guard's handler takes processor faults only and resumes
 * the guard by longjmp; every other exception, and every exception raised on
 * another thread or outside fn, goes on to the handlers further out, the
 * JVM's among them.
 *
 * The resume restores the stack and the callee-saved registers and runs no
 * destructor of the abandoned frames (GCC's __builtin_longjmp does no
 * unwinding). The chain head is then set back to what it was before the
 * guard's registration, which also drops the registrations that the
 * abandoned frames and the exception dispatcher had made. On every path the
 * chain leaves the guard as it entered it.
 */
#include "platform/fault_guard.h"

#include <windows.h>

#include "platform/windows/processor_fault.h"

namespace platform {

namespace {

/* The guard's registration: the record that the chain links (next, handler)
 * first, so that the dispatcher hands the handler a pointer to the whole
 * registration as its establisher frame; then the resume point. */
struct FaultRegistration {
    FaultRegistration* next;
    void* handler;
    void* resumePoint[5]; /* the buffer of __builtin_setjmp */
};

/* The head of the calling thread's registration chain, fs:[0]. Read and
 * written with asm of our own: the compiler must neither cache nor move these
 * accesses across the guarded call. */
void* chainHead() noexcept {
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

void setChainHead(void* head) noexcept {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

/* Called by the exception dispatcher, once to search for a handler and again
 * while a handler further out unwinds the stack. Takes a processor fault in
 * the search by resuming the guard, which never returns here. */
extern "C" EXCEPTION_DISPOSITION __cdecl tambroFaultHandler(EXCEPTION_RECORD* record,
                                                            void* establisherFrame, CONTEXT*,
                                                            void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        !isProcessorFault(record->ExceptionCode)) {
        return ExceptionContinueSearch;
    }
    FaultRegistration* registration = static_cast<FaultRegistration*>(establisherFrame);
    __builtin_longjmp(registration->resumePoint, 1);
}

}  // namespace

bool runWithFaultGuard(void (*fn)(void* arg), void* arg) noexcept {
    FaultRegistration registration;
    registration.handler = reinterpret_cast<void*>(&tambroFaultHandler);
    /* Set after the setjmp and read after the resume, so kept in memory. */
    void* volatile chainBefore = nullptr;
    if (__builtin_setjmp(registration.resumePoint) != 0) {
        setChainHead(chainBefore);
        return false;
    }
    chainBefore = chainHead();
    registration.next = static_cast<FaultRegistration*>(chainBefore);
    setChainHead(&registration);
    fn(arg);
    setChainHead(chainBefore);
    return true;
}

}  // namespace platform
