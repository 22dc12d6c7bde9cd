/*
 * library_send FORMATNAME BODY: one sendMessage call through the built
 * library, on the real runtime, with a stand-in JNIEnv in place of a JVM.
 * The library's trace lines appear on standard output as a JVM's program
 * would see them. Exits 0 when the call returned 0 with every Java string
 * released, 1 otherwise; a crash shows as a signal.
 */
#include <stdio.h>

#include <string>

#include "fake_jni_env.h"
#include "jni/entry_points.h"

namespace {

std::u16string widen(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p)
        out.push_back(char16_t(static_cast<unsigned char>(*p)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: library_send FORMATNAME BODY\n");
        return 2;
    }
    fakejni::FakeJniEnv jvm;
    jstring formatName = jvm.newJavaString(widen(argv[1]));
    jstring body = jvm.newJavaString(widen(argv[2]));
    jint result =
        Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
            jvm.env(), nullptr, body, formatName, 0, 0, 0);
    fflush(stdout);
    if (result != 0 || jvm.held() != 0 || jvm.mismatchedReleases() != 0) {
        fprintf(stderr, "library_send: result %d, %d Java strings still held\n", int(result),
                jvm.held());
        return 1;
    }
    return 0;
}
