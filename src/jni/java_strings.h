/*
 * Java strings held by one native call: one small class per way of taking a
 * string, each released with the function that pairs with how it was taken.
 * All are non-copyable and safe on a null string, which is never handed to
 * the JVM (GetStringChars on null would crash it).
 */
#ifndef TAMBRO_JNI_JAVA_STRINGS_H
#define TAMBRO_JNI_JAVA_STRINGS_H

#include <jni.h>
#include <stdint.h>

#include "mqrt/mqrt.h"

namespace tambro {

/* A string's UTF-16 characters, from GetStringChars to ReleaseStringChars. */
class JavaStringChars {
public:
    /* Takes the characters of `string`; holds nothing when `string` is null or
     * the JVM cannot supply them. */
    JavaStringChars(JNIEnv* env, jstring string);
    ~JavaStringChars() { release(); }
    JavaStringChars(const JavaStringChars&) = delete;
    JavaStringChars& operator=(const JavaStringChars&) = delete;

    bool held() const { return chars_ != nullptr; }
    const jchar* chars() const { return chars_; }
    jsize length() const { return length_; }
    void release() noexcept;

private:
    JNIEnv* env_;
    jstring string_;
    const jchar* chars_ = nullptr;
    jsize length_ = 0;
};

/* A string's modified UTF-8 bytes, as GetStringUTFChars gives them (each
 * UTF-16 unit on its own: U+0001..U+007F in one byte, U+0000 and up to
 * U+07FF in two, the rest in three), made here from its units into a heap
 * block owned by the call. The JVM's own conversion walks the string three
 * times (GetStringUTFChars twice, GetStringUTFLength once more): with it a
 * 4,000-byte Java pair took 1.81 times the C calls, with this copy 1.70
 * (bench/run-java, median of 8 alternating runs at load 10). */
class ModifiedUtf8Copy {
public:
    /* Copies `string` (GetStringLength, GetStringRegion, no take to release);
     * holds nothing when `string` is null, no block can be had, or its byte
     * count does not fit the jsize in which a JVM reports one. */
    ModifiedUtf8Copy(JNIEnv* env, jstring string);
    ~ModifiedUtf8Copy() { release(); }
    ModifiedUtf8Copy(const ModifiedUtf8Copy&) = delete;
    ModifiedUtf8Copy& operator=(const ModifiedUtf8Copy&) = delete;

    bool held() const { return bytes_ != nullptr; }
    const uint8_t* bytes() const { return bytes_; }
    uint32_t byteCount() const { return byteCount_; }
    void release() noexcept;

private:
    uint8_t* bytes_ = nullptr;
    uint32_t byteCount_ = 0;
};

/* A zero-terminated copy of held characters, owned by the call. */
class Utf16Copy {
public:
    /* Copies the characters that `source` holds; holds nothing when `source`
     * holds nothing or no buffer can be had. */
    explicit Utf16Copy(const JavaStringChars& source);
    ~Utf16Copy() { release(); }
    Utf16Copy(const Utf16Copy&) = delete;
    Utf16Copy& operator=(const Utf16Copy&) = delete;

    bool held() const { return text_ != nullptr; }
    const MQWCHAR* text() const { return text_; }
    void release() noexcept;

private:
    MQWCHAR* text_ = nullptr;
};

}  // namespace tambro

#endif  // TAMBRO_JNI_JAVA_STRINGS_H
