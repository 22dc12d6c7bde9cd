/*
 * Plays the JVM's part for string calls: each native function finds its fake through the table
 * behind the JNIEnv and logs its name before doing anything else. A jstring is simply the address
 * of a string object that the fake owns until it is destroyed. Taking characters hands out a fresh
 * buffer and notes it as held; releasing must name both that buffer and the string it came from.
 * Failures set by the test make a call return null after it is logged.
 */
#include "fake_jni_env.h"

#include <cstring>

namespace fakejni {

/* What a jstring of the fake points at. */
struct FakeJniEnv::FakeString {
    std::u16string units;
    bool madeByLibrary = false;
    MadeString made;
};

// Value-initialising the table zeroes the slots not assigned below. Storing this in reserved0
// gives the static functions, which receive only a JNIEnv, a way back to the object; the fake
// cannot be copied, so that pointer stays right.
FakeJniEnv::FakeJniEnv() : table_(), env_() {
    table_.reserved0 = this;
    table_.GetStringLength = &FakeJniEnv::GetStringLength;
    table_.GetStringRegion = &FakeJniEnv::GetStringRegion;
    table_.GetStringChars = &FakeJniEnv::GetStringChars;
    table_.ReleaseStringChars = &FakeJniEnv::ReleaseStringChars;
    table_.NewString = &FakeJniEnv::NewString;
    table_.NewStringUTF = &FakeJniEnv::NewStringUTF;
    env_.functions = &table_;
}

// Defaulted here rather than in the header because destroying the owned strings needs the complete
// FakeString type.
FakeJniEnv::~FakeJniEnv() = default;

FakeJniEnv& FakeJniEnv::self(JNIEnv* env) {
    return *static_cast<FakeJniEnv*>(env->functions->reserved0);
}

const FakeJniEnv::FakeString* FakeJniEnv::unwrap(jstring string) {
    return reinterpret_cast<const FakeString*>(string);
}

// The handle stays valid as strings_ grows: only the owning pointers move, not the objects.
jstring FakeJniEnv::adopt(std::unique_ptr<FakeString> string) {
    jstring handle = reinterpret_cast<jstring>(string.get());
    strings_.push_back(std::move(string));
    return handle;
}

jstring FakeJniEnv::newJavaString(const std::u16string& text) {
    std::unique_ptr<FakeString> string(new FakeString());
    string->units = text;
    return adopt(std::move(string));
}

// Searches by address instead of dereferencing the handle, so a jstring this fake did not create
// gives null.
const MadeString* FakeJniEnv::made(jstring string) const {
    if (string == nullptr) return nullptr;
    for (const auto& owned : strings_) {
        if (reinterpret_cast<jstring>(owned.get()) == string)
            return owned->madeByLibrary ? &owned->made : nullptr;
    }
    return nullptr;
}

void FakeJniEnv::release(jstring string, const void* taken) {
    if (string == nullptr) {
        ++nullArguments_;
        return;
    }
    auto found = held_.find(taken);
    // A release with the right buffer but the wrong string leaves the take held, so it shows both
    // in mismatchedReleases and in held.
    if (found == held_.end() || found->second.string != unwrap(string)) {
        ++mismatchedReleases_;
        return;
    }
    held_.erase(found);
    ++releases_;
}

jsize JNICALL FakeJniEnv::GetStringLength(JNIEnv* env, jstring string) {
    FakeJniEnv& fake = self(env);
    fake.calls_.push_back("GetStringLength");
    if (string == nullptr) {
        ++fake.nullArguments_;
        return 0;
    }
    return static_cast<jsize>(unwrap(string)->units.size());
}

/* Out of range, a JVM throws StringIndexOutOfBoundsException and copies
 * nothing; the fake counts the call and copies nothing. */
void JNICALL FakeJniEnv::GetStringRegion(JNIEnv* env, jstring string, jsize start, jsize length,
                                         jchar* units) {
    FakeJniEnv& fake = self(env);
    fake.calls_.push_back("GetStringRegion");
    if (string == nullptr) {
        ++fake.nullArguments_;
        return;
    }
    const std::u16string& text = unwrap(string)->units;
    // With 4 units, start 3 and length 2 reach 5 and are refused, while start 4 and length 0 pass.
    // Widening start first keeps the sum from overflowing jsize.
    if (start < 0 || length < 0 || static_cast<size_t>(start) + length > text.size()) {
        ++fake.regionsOutOfRange_;
        return;
    }
    std::memcpy(units, text.data() + start, static_cast<size_t>(length) * sizeof(jchar));
    fake.takenTexts_.push_back(text);
}

const jchar* JNICALL FakeJniEnv::GetStringChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    FakeJniEnv& fake = self(env);
    fake.calls_.push_back("GetStringChars");
    if (string == nullptr) {
        ++fake.nullArguments_;
        return nullptr;
    }
    if (++fake.stringCharsCalls_ == fake.failStringCharsAt_) return nullptr;
    const std::u16string& units = unwrap(string)->units;
    /* No terminator, as a JVM gives none: a reader that looks for one runs
     * into the guard units behind the characters. */
    const size_t bytes = (units.size() + 2) * sizeof(jchar);
    std::unique_ptr<char[]> buffer(new char[bytes]);
    std::memset(buffer.get(), 0x5A, bytes);
    std::memcpy(buffer.get(), units.data(), units.size() * sizeof(jchar));
    const jchar* chars = reinterpret_cast<const jchar*>(buffer.get());
    // Buffers are kept after release, so no later take gets the same address and a second release
    // of one is counted as mismatched.
    fake.buffers_.push_back(std::move(buffer));
    fake.held_[chars] = Take{unwrap(string)};
    ++fake.takes_;
    fake.takenTexts_.push_back(unwrap(string)->units);
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return chars;
}

void JNICALL FakeJniEnv::ReleaseStringChars(JNIEnv* env, jstring string, const jchar* chars) {
    FakeJniEnv& fake = self(env);
    fake.calls_.push_back("ReleaseStringChars");
    fake.release(string, chars);
}

jstring JNICALL FakeJniEnv::NewString(JNIEnv* env, const jchar* units, jsize length) {
    FakeJniEnv& fake = self(env);
    fake.calls_.push_back("NewString");
    if (fake.failNewString_) return nullptr;
    std::unique_ptr<FakeString> string(new FakeString());
    string->units.assign(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(length));
    string->madeByLibrary = true;
    string->made.kind = MadeString::NEW_STRING;
    string->made.units = string->units;
    ++fake.madeCount_;
    return fake.adopt(std::move(string));
}

jstring JNICALL FakeJniEnv::NewStringUTF(JNIEnv* env, const char* bytes) {
    FakeJniEnv& fake = self(env);
    fake.calls_.push_back("NewStringUTF");
    if (fake.failNewStringUtf_) return nullptr;
    std::unique_ptr<FakeString> string(new FakeString());
    string->madeByLibrary = true;
    string->made.kind = MadeString::NEW_STRING_UTF;
    string->made.utfBytes = bytes;
    ++fake.madeCount_;
    return fake.adopt(std::move(string));
}

}  // namespace fakejni
