/*
 * A fake JNIEnv for unit tests of native methods: a JNINativeInterface_
 * table that fills only the string functions the library uses, keeps every
 * string in memory, counts every take and release, and fails on demand.
 * Plain C++17 with no test framework and no POSIX calls, so that any test
 * host, a 32-bit Windows one included, can use it.
 *
 * Filled: GetStringLength, GetStringRegion, GetStringChars,
 * ReleaseStringChars, NewString, NewStringUTF. Every other slot of the table is null, so a call of
 * any other function crashes the test at once instead of passing unnoticed.
 */
#ifndef TAMBRO_TESTS_SUPPORT_FAKE_JNI_ENV_H
#define TAMBRO_TESTS_SUPPORT_FAKE_JNI_ENV_H

#include <jni.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakejni {

/* A string the library made with NewString or NewStringUTF. */
struct MadeString {
    enum Kind { NEW_STRING, NEW_STRING_UTF } kind;
    std::u16string units; /* NewString: the units given */
    std::string utfBytes; /* NewStringUTF: the bytes read, up to the first zero byte */
};

class FakeJniEnv {
public:
    FakeJniEnv();
    ~FakeJniEnv();
    FakeJniEnv(const FakeJniEnv&) = delete;
    FakeJniEnv& operator=(const FakeJniEnv&) = delete;

    JNIEnv* env() { return &env_; }

    /* A Java string holding `text`, for the library to take. It lives as long
     * as the fake. */
    jstring newJavaString(const std::u16string& text);

    /* Make the n-th call (1 for the next one, counted from now) of a function
     * return null, as a JVM does when it runs out of memory. 0 clears it. */
    void failGetStringChars(int nthCall) {
        failStringCharsAt_ = nthCall ? stringCharsCalls_ + nthCall : 0;
    }
    void failNewString(bool fail) { failNewString_ = fail; }
    void failNewStringUTF(bool fail) { failNewStringUtf_ = fail; }

    /* The string made by NewString or NewStringUTF, or null when `string` was
     * not made by the library (or is null). */
    const MadeString* made(jstring string) const;
    int madeCount() const { return madeCount_; }

    /* Takes (GetStringChars) that returned characters,
     * releases that matched a held take, and how many are still held. */
    int takes() const { return takes_; }
    int releases() const { return releases_; }
    int held() const { return static_cast<int>(held_.size()); }
    /* Releases that matched no held take: a wrong pointer or a wrong string. */
    int mismatchedReleases() const { return mismatchedReleases_; }

    /* Calls given a null jstring. A JVM would crash on each; the fake
     * counts them and returns null or 0. */
    int nullArguments() const { return nullArguments_; }
    /* GetStringRegion calls whose range left the string: a JVM would throw. */
    int regionsOutOfRange() const { return regionsOutOfRange_; }

    /* The names of the functions called, in order ("GetStringChars", ...). */
    const std::vector<std::string>& calls() const { return calls_; }
    /* The texts of the strings taken (GetStringChars) or read
     * (GetStringRegion), in that order. */
    const std::vector<std::u16string>& takenTexts() const { return takenTexts_; }

private:
    struct FakeString;
    struct Take {
        const FakeString* string;
    };

    static FakeJniEnv& self(JNIEnv* env);
    static const FakeString* unwrap(jstring string);
    jstring adopt(std::unique_ptr<FakeString> string);
    void release(jstring string, const void* taken);

    static jsize JNICALL GetStringLength(JNIEnv* env, jstring string);
    static void JNICALL GetStringRegion(JNIEnv* env, jstring string, jsize start, jsize length,
                                        jchar* units);
    static const jchar* JNICALL GetStringChars(JNIEnv* env, jstring string, jboolean* isCopy);
    static void JNICALL ReleaseStringChars(JNIEnv* env, jstring string, const jchar* chars);
    static jstring JNICALL NewString(JNIEnv* env, const jchar* units, jsize length);
    static jstring JNICALL NewStringUTF(JNIEnv* env, const char* bytes);

    JNINativeInterface_ table_;
    JNIEnv env_;
    std::vector<std::unique_ptr<FakeString>> strings_;
    std::map<const void*, Take> held_;
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::vector<std::string> calls_;
    std::vector<std::u16string> takenTexts_;
    int stringCharsCalls_ = 0;
    int failStringCharsAt_ = 0;
    bool failNewString_ = false, failNewStringUtf_ = false;
    int takes_ = 0, releases_ = 0, mismatchedReleases_ = 0, madeCount_ = 0, nullArguments_ = 0;
    int regionsOutOfRange_ = 0;
};

}  // namespace fakejni

#endif  // TAMBRO_TESTS_SUPPORT_FAKE_JNI_ENV_H
