/*
 * The machine-dependent part of the JNI declarations for Windows, included by
 * the JDK's platform-neutral jni.h.
 *
 * Native methods use __stdcall on 32-bit Windows (the callee pops its
 * arguments, which gives the @N of the decorated export names); on 64-bit
 * Windows there is one calling convention and the keyword is ignored.
 *
 * With MSVC, JNIEXPORT marks the entry points for export, and the compiler's
 * own decoration yields the exported names. With GCC the module-definition
 * file of the build lists the exports by their exact names, so JNIEXPORT adds
 * nothing there: a dllexport would add a second, differently decorated name.
 */
#ifndef TAMBRO_PLATFORM_WINDOWS_JNI_MD_H
#define TAMBRO_PLATFORM_WINDOWS_JNI_MD_H

#if defined(_MSC_VER)
#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#else
#define JNIEXPORT
#define JNIIMPORT
#endif

#define JNICALL __stdcall

/* JNI's fixed widths: jint 32 bits, jlong 64 bits, jbyte 8 bits signed. */
typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* TAMBRO_PLATFORM_WINDOWS_JNI_MD_H */
