#include "jni/java_strings.h"

#include <stdint.h>

#include "platform/memory.h"

namespace tambro {

static_assert(sizeof(jchar) == sizeof(MQWCHAR), "Java characters are UTF-16 units");

JavaStringChars::JavaStringChars(JNIEnv* env, jstring string) : env_(env), string_(string) {
    if (string == nullptr) return;
    chars_ = env->GetStringChars(string, nullptr);
    if (chars_ != nullptr) length_ = env->GetStringLength(string);
}

void JavaStringChars::release() noexcept {
    if (chars_ == nullptr) return;
    const jchar* chars = chars_;
    chars_ = nullptr;
    env_->ReleaseStringChars(string_, chars);
}

JavaStringUtf::JavaStringUtf(JNIEnv* env, jstring string) : env_(env), string_(string) {
    if (string == nullptr) return;
    bytes_ = env->GetStringUTFChars(string, nullptr);
    if (bytes_ == nullptr) return;
    const jsize byteCount = env->GetStringUTFLength(string);
    /* A count that does not fit the int the JVM reports it in would make the
     * runtime read past the bytes: take it as bytes the JVM cannot supply. */
    if (byteCount < 0) {
        release();
        return;
    }
    byteCount_ = static_cast<uint32_t>(byteCount);
}

void JavaStringUtf::release() noexcept {
    if (bytes_ == nullptr) return;
    const char* bytes = bytes_;
    bytes_ = nullptr;
    env_->ReleaseStringUTFChars(string_, bytes);
}

Utf16Copy::Utf16Copy(const JavaStringChars& source) {
    if (!source.held() || source.length() < 0) return;
    const size_t length = static_cast<size_t>(source.length());
    /* On a 32-bit host the byte count of a long string could wrap. */
    if (length >= SIZE_MAX / sizeof(MQWCHAR)) return;
    text_ = static_cast<MQWCHAR*>(platform::allocateHeap((length + 1) * sizeof(MQWCHAR)));
    if (text_ == nullptr) return;
    for (size_t i = 0; i < length; ++i) text_[i] = static_cast<MQWCHAR>(source.chars()[i]);
    text_[length] = 0;
}

void Utf16Copy::release() noexcept {
    MQWCHAR* text = text_;
    text_ = nullptr;
    platform::releaseHeap(text);
}

}  // namespace tambro
