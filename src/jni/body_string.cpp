#include "jni/body_string.h"

namespace tambro {

jstring bodyToJavaString(JNIEnv* env, const ReceivedBody& body, const TraceProfile& profile) {
    if (bodyKindOf(body) == BodyKind::UTF16LE) {
        printTraceLine(profile.unicodeBody);
        /* Little-endian UTF-16 read in place: every target of the library is
         * little-endian, and the page-aligned buffer suits 16-bit reads. */
        return env->NewString(reinterpret_cast<const jchar*>(body.buffer),
                              static_cast<jsize>(readableBodySize(body) / 2));
    }
    printTraceLine(profile.asciiBody);
    /* The zero byte behind the buffer's capacity ends the text at the latest. */
    return env->NewStringUTF(reinterpret_cast<const char*>(body.buffer));
}

}  // namespace tambro
