/*
 * A JVM started inside a benchmark through the invocation API, so that the
 * library's entry points can be called with a real JNIEnv.
 */
#ifndef TAMBRO_BENCH_EMBEDDED_JVM_H
#define TAMBRO_BENCH_EMBEDDED_JVM_H

#include <jni.h>

namespace bench {

/* Starts a JVM that leaves the process's signals alone (-Xrs); the calling
 * thread's JNIEnv, or nullptr when no JVM could be made. */
inline JNIEnv* startEmbeddedJvm() {
    JavaVM* vm = nullptr;
    JavaVMOption options[1];
    options[0].optionString = const_cast<char*>("-Xrs");
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&vm, &env, &args) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

}  // namespace bench

#endif  // TAMBRO_BENCH_EMBEDDED_JVM_H
