/* memset, for the compile check of the MSVC build. */
#ifndef TAMBRO_MSVC_DECLARATIONS_STRING_H
#define TAMBRO_MSVC_DECLARATIONS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl memset(void* block, int value, size_t bytes);
#ifdef __cplusplus
}
#endif

#endif
