/*
 * The catch-all guard around the work of one native call.
 */
#ifndef TAMBRO_JNI_CALL_GUARD_H
#define TAMBRO_JNI_CALL_GUARD_H

namespace tambro {

/* Runs work(callState) and returns true when it ran to its end, false when
 * it ended early: by a C++ exception (std::bad_alloc included) or, on
 * Windows, by a processor fault. Nothing that work leaves behind is cleaned
 * up here, and on Windows no destructor of work's frames runs after a fault:
 * whatever the call must release lives in callState, which belongs to the
 * caller's frame, and the caller cleans up after a false result. */
bool runGuarded(void (*work)(void* callState), void* callState) noexcept;

}  // namespace tambro

#endif  // TAMBRO_JNI_CALL_GUARD_H
