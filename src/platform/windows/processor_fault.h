/*
 * Which structured exceptions the fault guard takes: the processor faults,
 * raised by the hardware for the instruction that was running. Software
 * exceptions (RaiseException: C++ throws, RPC errors, a debugger's breakpoint)
 * and stack overflow, whose guard page only the thread's owner can restore,
 * are left to the handlers further out, the JVM's among them.
 */
#ifndef TAMBRO_PLATFORM_WINDOWS_PROCESSOR_FAULT_H
#define TAMBRO_PLATFORM_WINDOWS_PROCESSOR_FAULT_H

#include <windows.h>

namespace platform {

/* True for the exception codes of processor faults that end a guarded call;
 * false for every other code. */
inline bool isProcessorFault(DWORD code) noexcept {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
            return true;
        default:
            return false;
    }
}

}  // namespace platform

#endif  // TAMBRO_PLATFORM_WINDOWS_PROCESSOR_FAULT_H
