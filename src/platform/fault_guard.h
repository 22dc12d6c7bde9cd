/*
 * The processor-fault guard: the innermost platform layer of the call guard.
 *
 * On Windows a processor fault (an access violation, for instance) raised
 * inside the guarded function is caught with structured exception handling
 * and the guard resumes by longjmp, so no destructor of the guarded frames
 * runs. Elsewhere the guard only calls the function: a library loaded into a
 * JVM must never install a signal handler of its own.
 */
#ifndef TAMBRO_PLATFORM_FAULT_GUARD_H
#define TAMBRO_PLATFORM_FAULT_GUARD_H

namespace platform {

/* Calls fn(arg). Returns true when fn returned normally, false when a
 * processor fault ended it early. fn must not let a C++ exception escape: the
 * caller catches exceptions inside fn, so that none unwinds through the
 * platform's fault registration. */
bool runWithFaultGuard(void (*fn)(void* arg), void* arg) noexcept;

}  // namespace platform

#endif  // TAMBRO_PLATFORM_FAULT_GUARD_H
