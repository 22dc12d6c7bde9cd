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

namespace {

/* The modified UTF-8 length of one UTF-16 unit. */
inline uint32_t modifiedUtf8Length(jchar unit) {
    return unit >= 0x0001 && unit <= 0x007F ? 1 : unit <= 0x07FF ? 2 : 3;
}

/* Writes the modified UTF-8 bytes of one unit at `out`; returns the end. */
inline uint8_t* encodeUnit(jchar unit, uint8_t* out) {
    switch (modifiedUtf8Length(unit)) {
        case 1:
            *out++ = static_cast<uint8_t>(unit);
            break;
        case 2:
            *out++ = static_cast<uint8_t>(0xC0 | (unit >> 6));
            *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
            break;
        default:
            *out++ = static_cast<uint8_t>(0xE0 | (unit >> 12));
            *out++ = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
            *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
            break;
    }
    return out;
}

}  // namespace

ModifiedUtf8Copy::ModifiedUtf8Copy(JNIEnv* env, jstring string) {
    if (string == nullptr) return;
    const jsize length = env->GetStringLength(string);
    if (length < 0) return;
    const size_t count = static_cast<size_t>(length);
    /* On a 32-bit host the byte count of a long string could wrap. */
    if (count >= SIZE_MAX / sizeof(jchar)) return;
    jchar* units = static_cast<jchar*>(platform::allocateHeap(count * sizeof(jchar)));
    if (units == nullptr) return;
    env->GetStringRegion(string, 0, length, units);

    uint64_t byteCount = 0;
    for (size_t i = 0; i < count; ++i) byteCount += modifiedUtf8Length(units[i]);
    /* A JVM reports a count in a jsize: a larger one was never sent. */
    if (byteCount <= INT32_MAX) {
        bytes_ = static_cast<uint8_t*>(platform::allocateHeap(static_cast<size_t>(byteCount)));
    }
    if (bytes_ != nullptr) {
        uint8_t* out = bytes_;
        for (size_t i = 0; i < count; ++i) out = encodeUnit(units[i], out);
        byteCount_ = static_cast<uint32_t>(byteCount);
    }
    platform::releaseHeap(units);
}

void ModifiedUtf8Copy::release() noexcept {
    uint8_t* bytes = bytes_;
    bytes_ = nullptr;
    platform::releaseHeap(bytes);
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
