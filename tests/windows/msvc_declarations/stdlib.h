/* malloc and free, for the compile check of the MSVC build. */
#ifndef TAMBRO_MSVC_DECLARATIONS_STDLIB_H
#define TAMBRO_MSVC_DECLARATIONS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl malloc(size_t bytes);
void __cdecl free(void* block);
#ifdef __cplusplus
}
#endif

#endif
