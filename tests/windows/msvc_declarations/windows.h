/*
 * The few Windows declarations that the library's MSVC sources use, written
 * from Microsoft's public documentation, so that the compile check of the
 * MSVC build (compile_msvc.cmake) needs no Windows SDK. Not a complete
 * windows.h: only what fault_guard_msvc.cpp, processor_fault.h and
 * zeroed_block_win.cpp name.
 */
#ifndef TAMBRO_MSVC_DECLARATIONS_WINDOWS_H
#define TAMBRO_MSVC_DECLARATIONS_WINDOWS_H

#include <stddef.h>

typedef unsigned long DWORD;
typedef int BOOL;
typedef size_t SIZE_T;
typedef void* LPVOID;

#define WINAPI __stdcall

/* The exception codes of processor faults (NTSTATUS values). */
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005ul
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006ul
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002ul
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008Cul
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Dul
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096ul
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094ul
#define EXCEPTION_INT_OVERFLOW 0xC0000095ul
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Dul
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eul
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Ful
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090ul
#define EXCEPTION_FLT_OVERFLOW 0xC0000091ul
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092ul
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093ul

/* What an __except filter returns. */
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

/* The code of the exception being filtered; valid in an __except filter. */
#ifdef __cplusplus
extern "C"
#endif
    unsigned long __cdecl _exception_code(void);
#define GetExceptionCode _exception_code

#define MEM_COMMIT 0x00001000ul
#define MEM_RESERVE 0x00002000ul
#define MEM_RELEASE 0x00008000ul
#define PAGE_READWRITE 0x04ul

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) LPVOID WINAPI
    VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
__declspec(dllimport) BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type);
#ifdef __cplusplus
}
#endif

#endif /* TAMBRO_MSVC_DECLARATIONS_WINDOWS_H */
