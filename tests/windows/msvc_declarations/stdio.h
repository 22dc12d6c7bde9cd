/*
 * The standard output calls the library makes, declared as the Universal C
 * Runtime has them, for the compile check of the MSVC build.
 */
#ifndef TAMBRO_MSVC_DECLARATIONS_STDIO_H
#define TAMBRO_MSVC_DECLARATIONS_STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _iobuf {
    void* _Placeholder;
} FILE;

FILE* __cdecl __acrt_iob_func(unsigned index);
#define stdout (__acrt_iob_func(1))

int __cdecl fputs(const char* text, FILE* stream);
int __cdecl fflush(FILE* stream);

#ifdef __cplusplus
}
#endif

#endif
