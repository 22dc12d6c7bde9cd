/*
 * The Windows test host: loads TAMBRO.dll the way a JVM does, finds each
 * entry point by its exported name, calls it with a JNIEnv of our own and
 * checks the trace, the result, what reached the test MQRT.dll, the strings
 * the call took and gave back, and the state of the thread afterwards.
 *
 *   tambro_host <case>      runs one case; exit status 0 when all checks hold
 *
 * On 32-bit Windows every call goes through stdcallProbe, which reports a
 * callee that pops another byte count than its arguments take.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <jni.h>

#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_jni_env.h"
#include "test_mqrt.h"

#if defined(_M_IX86) || defined(__i386__)
#define TAMBRO_HOST_X86 1
extern "C" uint32_t stdcallProbe(const void* fn, const uint32_t* args, uint32_t count,
                                 int32_t* imbalance);
#endif

namespace {

/* ---- checks ---------------------------------------------------------- */

int failures = 0;
std::string currentCase;
int originalStdout = -1; /* file descriptor 1 as the process started */

void check(bool holds, const char* format, ...) {
    if (holds) return;
    ++failures;
    fprintf(stderr, "FAILED [%s]: ", currentCase.c_str());
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

/* A text with its control characters and non-ASCII bytes made visible. */
std::string shown(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else {
            char hex[12];
            snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
            out += hex;
        }
    }
    return out;
}

std::u16string wide(const MQWCHAR* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

/* ---- the trace texts ------------------------------------------------- */

const std::string WELCOME_DEFAULT = "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK....\n";
const std::string WELCOME_NAMED = "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...\n";
const std::string WELCOME_SEND = "LOGS FROM DLL.VORLISK WORLD.WELCOME IN WORLD OF JNI...\n";
const std::string WELCOME_SEND_LABEL = "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...\n";
const std::string OPENING_DEFAULT =
    "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS= FOR LOCAL HOST..\n";
const std::string OPENING = "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........\n";
const std::string OPEN_FAILED =
    "LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....\n";
const std::string UNICODE_DEFAULT = "LOGS FROM DLL UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
const std::string ASCII_DEFAULT = "LOGS FORM DLL ASCII VALUES ARE THERE IN MENTIONED QUEUE.\n";
const std::string UNICODE_NAMED = "UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
const std::string ASCII_NAMED = "ASCII VALUES ARE THERE IN MENTIONED QUEUE...\n";
const std::string SEND_FAILED = "itr s flops shows again..\n";
const std::string CAUGHT = "It is out of Try .in catch..\n";

const std::u16string DEFAULT_FORMAT_NAME = u"DIRECT=OS:.\\private$\\myQueue";
const std::u16string ORDERS = u"DIRECT=OS:.\\private$\\orders";

/* ---- standard output ------------------------------------------------- */

std::string traceFileName() {
    return "trace-" + std::to_string(GetCurrentProcessId()) + ".txt";
}

/* Sends file descriptor 1, which the library's stdio shares with ours (both
 * use msvcrt.dll), to a file for the time of one call. */
class TraceCapture {
public:
    TraceCapture() {
        path_ = traceFileName();
        fflush(stdout);
        saved_ = _dup(1);
        const int file = _open(path_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY,
                               _S_IREAD | _S_IWRITE);
        _dup2(file, 1);
        _close(file);
    }
    ~TraceCapture() { restore(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string finish() {
        restore();
        std::string text;
        FILE* file = fopen(path_.c_str(), "rb");
        if (file != nullptr) {
            char chunk[4096];
            size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
            fclose(file);
        }
        remove(path_.c_str());
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        _dup2(saved_, 1);
        _close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

/* ---- the library ----------------------------------------------------- */

enum Entry { RECEIVE_DEFAULT, RECEIVE_NAMED, RECEIVE_WITH_MODES, SEND, SEND_LABEL, ENTRY_COUNT };

#ifdef TAMBRO_HOST_X86
const char* const EXPORT_NAMES[ENTRY_COUNT] = {
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__@8",
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2@12",
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III@24",
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III@28",
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel@32",
};
#else
const char* const EXPORT_NAMES[ENTRY_COUNT] = {
    "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel",
};
#endif

const char* const ENTRY_NAMES[ENTRY_COUNT] = {"receiveMessage()", "receiveMessage(String)",
                                              "receiveMessage(String,int,int,int)",
                                              "sendMessage", "sendMessageLabel"};

bool isReceive(Entry entry) { return entry <= RECEIVE_WITH_MODES; }

struct Library {
    void* entries[ENTRY_COUNT] = {};
    TestMqrtSetScript setScript = nullptr;
    TestMqrtGetRecord getRecord = nullptr;
};

/* Loads TAMBRO.dll, which brings in the MQRT.dll beside this program. */
bool loadLibrary(Library& library) {
    HMODULE tambro = LoadLibraryA("TAMBRO.dll");
    check(tambro != nullptr, "LoadLibrary(TAMBRO.dll) failed with error %lu", GetLastError());
    if (tambro == nullptr) return false;
    bool complete = true;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        library.entries[i] = reinterpret_cast<void*>(GetProcAddress(tambro, EXPORT_NAMES[i]));
        check(library.entries[i] != nullptr, "no export %s", EXPORT_NAMES[i]);
        complete = complete && library.entries[i] != nullptr;
    }
    HMODULE mqrt = GetModuleHandleA("MQRT.dll");
    check(mqrt != nullptr, "TAMBRO.dll did not bring in MQRT.dll");
    if (mqrt == nullptr) return false;
    library.setScript =
        reinterpret_cast<TestMqrtSetScript>(GetProcAddress(mqrt, TEST_MQRT_SET_SCRIPT));
    library.getRecord =
        reinterpret_cast<TestMqrtGetRecord>(GetProcAddress(mqrt, TEST_MQRT_GET_RECORD));
    check(library.setScript != nullptr && library.getRecord != nullptr,
          "the MQRT.dll that TAMBRO.dll loaded is not the test runtime");
    return complete && library.setScript != nullptr && library.getRecord != nullptr;
}

/* The head of the thread's exception registration list (fs:[0] on x86,
 * gs:[0] on x64): a call must leave it as it found it. */
void* exceptionChain() {
    void* head;
#ifdef TAMBRO_HOST_X86
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
#else
    asm volatile("movq %%gs:0, %0" : "=r"(head) : : "memory");
#endif
    return head;
}

/* The arguments after JNIEnv and the object, as far as an entry point takes
 * them: receive (formatName, a, b, c); send (body, formatName, a, b, c);
 * sendLabel (body, formatName, label, a, b, c). */
struct Arguments {
    jstring body = nullptr;
    jstring formatName = nullptr;
    jstring label = nullptr;
    jint a = 0, b = 0, c = 0;
};

struct Outcome {
    jstring received = nullptr; /* receive entry points */
    jint sent = -1;             /* send entry points */
    std::string trace;
};

int objectStandIn;
const jobject SELF = reinterpret_cast<jobject>(&objectStandIn);

#ifdef TAMBRO_HOST_X86
uint32_t slot(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }
uint32_t slot(jint value) { return static_cast<uint32_t>(value); }
#endif

/* Calls one entry point the way the JVM does and captures its trace. */
Outcome call(const Library& library, Entry entry, JNIEnv* env, const Arguments& args) {
    void* fn = library.entries[entry];
    Outcome outcome;
    void* const chainBefore = exceptionChain();
    TraceCapture capture;
#ifdef TAMBRO_HOST_X86
    std::vector<uint32_t> slots = {slot(env), slot(SELF)};
    switch (entry) {
    case RECEIVE_DEFAULT: break;
    case RECEIVE_NAMED: slots.insert(slots.end(), {slot(args.formatName)}); break;
    case RECEIVE_WITH_MODES:
        slots.insert(slots.end(), {slot(args.formatName), slot(args.a), slot(args.b), slot(args.c)});
        break;
    case SEND:
        slots.insert(slots.end(),
                     {slot(args.body), slot(args.formatName), slot(args.a), slot(args.b), slot(args.c)});
        break;
    case SEND_LABEL:
        slots.insert(slots.end(), {slot(args.body), slot(args.formatName), slot(args.label),
                                   slot(args.a), slot(args.b), slot(args.c)});
        break;
    default: break;
    }
    int32_t imbalance = 0;
    const uint32_t result = stdcallProbe(fn, slots.data(), static_cast<uint32_t>(slots.size()), &imbalance);
    outcome.trace = capture.finish();
    check(imbalance == 0, "%s left the stack off by %d bytes (%u argument bytes pushed)",
          ENTRY_NAMES[entry], static_cast<int>(imbalance), static_cast<unsigned>(slots.size() * 4));
    if (isReceive(entry)) {
        outcome.received = reinterpret_cast<jstring>(static_cast<uintptr_t>(result));
    } else {
        outcome.sent = static_cast<jint>(result);
    }
#else
    switch (entry) {
    case RECEIVE_DEFAULT:
        outcome.received = reinterpret_cast<jstring(JNICALL*)(JNIEnv*, jobject)>(fn)(env, SELF);
        break;
    case RECEIVE_NAMED:
        outcome.received = reinterpret_cast<jstring(JNICALL*)(JNIEnv*, jobject, jstring)>(fn)(
            env, SELF, args.formatName);
        break;
    case RECEIVE_WITH_MODES:
        outcome.received =
            reinterpret_cast<jstring(JNICALL*)(JNIEnv*, jobject, jstring, jint, jint, jint)>(fn)(
                env, SELF, args.formatName, args.a, args.b, args.c);
        break;
    case SEND:
        outcome.sent =
            reinterpret_cast<jint(JNICALL*)(JNIEnv*, jobject, jstring, jstring, jint, jint, jint)>(
                fn)(env, SELF, args.body, args.formatName, args.a, args.b, args.c);
        break;
    case SEND_LABEL:
        outcome.sent = reinterpret_cast<jint(JNICALL*)(JNIEnv*, jobject, jstring, jstring, jstring,
                                                       jint, jint, jint)>(fn)(
            env, SELF, args.body, args.formatName, args.label, args.a, args.b, args.c);
        break;
    default: break;
    }
    outcome.trace = capture.finish();
#endif
    check(exceptionChain() == chainBefore, "%s left the thread's exception chain changed",
          ENTRY_NAMES[entry]);
    return outcome;
}

TestMqrtScript script(HRESULT openStatus = MQ_OK, HRESULT receiveStatus = MQ_OK,
                      const std::string* body = nullptr, HRESULT sendStatus = MQ_OK,
                      int misdeed = TEST_MQRT_BEHAVE) {
    TestMqrtScript s = {};
    s.openStatus = openStatus;
    s.receiveStatus = receiveStatus;
    if (body != nullptr) {
        s.body = reinterpret_cast<const uint8_t*>(body->data());
        s.bodySize = static_cast<uint32_t>(body->size());
    }
    s.sendStatus = sendStatus;
    s.misdeed = misdeed;
    return s;
}

void expectStringsReleased(const fakejni::FakeJniEnv& fake, const char* what) {
    check(fake.held() == 0, "%s: %d Java strings still held", what, fake.held());
    check(fake.mismatchedReleases() == 0, "%s: %d releases matched no take", what,
          fake.mismatchedReleases());
    check(fake.takes() == fake.releases(), "%s: %d takes, %d releases", what, fake.takes(),
          fake.releases());
}

/* The receive request: five properties in a fixed order, nothing else. */
void expectReceiveRequest(const TestMqrtRecord& record, const char* what) {
    struct Expected { MSGPROPID id; VARTYPE vt; uint32_t elements; uint32_t number; int pointer; };
    const Expected expected[5] = {
        {PROPID_M_BODY, VT_VECTOR | VT_UI1, 1000000, 0, 1},
        {PROPID_M_CORRELATIONID, VT_VECTOR | VT_UI1, PROPID_M_CORRELATIONID_SIZE, 0, 1},
        {PROPID_M_BODY_SIZE, VT_NULL, 0, 0, 0},
        {PROPID_M_LABEL_LEN, VT_UI4, 0, MQ_MAX_MSG_LABEL_LEN, 0},
        {PROPID_M_LABEL, VT_LPWSTR, 0, 0, 1},
    };
    check(record.receivePropertyCount == 5, "%s: %u receive properties", what,
          record.receivePropertyCount);
    for (int i = 0; i < 5; ++i) {
        const TestMqrtProperty& got = record.receiveProperties[i];
        check(got.id == expected[i].id && got.vt == expected[i].vt &&
                  got.elementCount == expected[i].elements && got.number == expected[i].number &&
                  got.pointerGiven == expected[i].pointer,
              "%s: receive property %d is id %u vt 0x%X count %u value %u pointer %d", what, i,
              got.id, got.vt, got.elementCount, got.number, got.pointerGiven);
    }
    check(!record.receiveStatusArrayGiven && !record.receiveExtrasGiven && record.receiveAction == 0,
          "%s: receive asked for statuses, overlapped, callback, cursor, transaction or a peek",
          what);
    check(record.receiveNonZeroBytes == 0, "%s: the body buffer held %u non-zero bytes", what,
          record.receiveNonZeroBytes);
}

void expectClosedOnce(const TestMqrtRecord& record, QUEUEHANDLE handle, const char* what) {
    check(record.closeCount == 1, "%s: MQCloseQueue called %d times", what, record.closeCount);
    check(record.closeCount < 1 || record.closeHandles[0] == handle, "%s: closed %p, opened %p",
          what, record.closeHandles[0], handle);
}

/* ---- cases ----------------------------------------------------------- */

/* The receive entry points: trace, result, and what reached the runtime. */
void receiveCases(const Library& library) {
    const std::string utf16Hi("H\0i\0", 4);
    const std::string abc = "abc";
    const std::string eAcute = "\xC3\xA9";
    const std::string full(1000000, 'A');
    struct Case {
        const char* name;
        Entry entry;
        const std::u16string* formatName;
        jint access, shareMode, timeout;
        HRESULT openStatus, receiveStatus;
        const std::string* body;
        std::string trace;
        bool utf16;                /* made with NewString, else NewStringUTF */
        const std::string* result; /* null: the call returns null */
        uint32_t openedAccess, openedShareMode, timeoutGiven;
    };
    const Case cases[] = {
        {"default queue, UTF-16 body", RECEIVE_DEFAULT, nullptr, 0, 0, 0, MQ_OK, MQ_OK, &utf16Hi,
         WELCOME_DEFAULT + OPENING_DEFAULT + UNICODE_DEFAULT, true, &utf16Hi, 1, 0, 10000},
        {"named queue, 8-bit body, informational status", RECEIVE_NAMED, &ORDERS, 0, 0, 0, MQ_OK,
         MQ_INFORMATION_PROPERTY, &abc, WELCOME_NAMED + OPENING + ASCII_NAMED, false, &abc, 1, 0,
         10000},
        {"caller's modes and time-out passed bit for bit", RECEIVE_WITH_MODES, &ORDERS,
         MQ_PEEK_ACCESS, MQ_DENY_RECEIVE_SHARE, -1, MQ_OK, MQ_OK, &eAcute,
         WELCOME_NAMED + OPENING + ASCII_NAMED, false, &eAcute, MQ_PEEK_ACCESS,
         MQ_DENY_RECEIVE_SHARE, 0xFFFFFFFFu},
        {"time-out", RECEIVE_NAMED, &ORDERS, 0, 0, 0, MQ_OK, MQ_ERROR_IO_TIMEOUT, nullptr,
         WELCOME_NAMED + OPENING, false, nullptr, 1, 0, 10000},
        {"failed open", RECEIVE_WITH_MODES, &ORDERS, 1, 0, 500, MQ_ERROR_QUEUE_NOT_FOUND, MQ_OK,
         &abc, WELCOME_NAMED + OPENING + OPEN_FAILED, false, nullptr, 1, 0, 500},
        {"body filling the whole buffer", RECEIVE_DEFAULT, nullptr, 0, 0, 0, MQ_OK, MQ_OK, &full,
         WELCOME_DEFAULT + OPENING_DEFAULT + ASCII_DEFAULT, false, &full, 1, 0, 10000},
    };
    for (const Case& c : cases) {
        fakejni::FakeJniEnv fake;
        const TestMqrtScript s = script(c.openStatus, c.receiveStatus, c.body);
        library.setScript(&s);
        Arguments args;
        if (c.formatName != nullptr) args.formatName = fake.newJavaString(*c.formatName);
        args.a = c.access;
        args.b = c.shareMode;
        args.c = c.timeout;
        const Outcome outcome = call(library, c.entry, fake.env(), args);
        const TestMqrtRecord& record = *library.getRecord();

        check(outcome.trace == c.trace, "%s: trace %s, expected %s", c.name,
              shown(outcome.trace).c_str(), shown(c.trace).c_str());
        const fakejni::MadeString* made = fake.made(outcome.received);
        if (c.result == nullptr) {
            check(outcome.received == nullptr, "%s: a string came back", c.name);
        } else if (made == nullptr) {
            check(false, "%s: no string came back", c.name);
        } else if (c.utf16) {
            const std::u16string units(reinterpret_cast<const char16_t*>(c.result->data()),
                                       c.result->size() / 2);
            check(made->kind == fakejni::MadeString::NEW_STRING && made->units == units,
                  "%s: result %s", c.name, narrow(made->units).c_str());
        } else {
            check(made->kind == fakejni::MadeString::NEW_STRING_UTF && made->utfBytes == *c.result,
                  "%s: result of %u bytes %s", c.name, static_cast<unsigned>(made->utfBytes.size()),
                  shown(made->utfBytes.substr(0, 40)).c_str());
        }

        const QUEUEHANDLE handle = c.openStatus < 0 ? nullptr : TEST_MQRT_HANDLE;
        check(std::string(record.calls) == "orc", "%s: runtime calls %s", c.name, record.calls);
        const std::u16string& opened = c.formatName ? *c.formatName : DEFAULT_FORMAT_NAME;
        check(wide(record.openFormatName) == opened, "%s: opened %s", c.name,
              narrow(wide(record.openFormatName)).c_str());
        check(record.openAccess == c.openedAccess && record.openShareMode == c.openedShareMode,
              "%s: opened with access 0x%X share mode 0x%X", c.name, record.openAccess,
              record.openShareMode);
        check(record.receiveHandle == handle, "%s: received on %p", c.name, record.receiveHandle);
        check(record.receiveTimeout == c.timeoutGiven, "%s: time-out %u", c.name,
              record.receiveTimeout);
        expectReceiveRequest(record, c.name);
        expectClosedOnce(record, handle, c.name);
        expectStringsReleased(fake, c.name);
    }
}

/* The send entry points: trace, result 0, and the message as sent. */
void sendCases(const Library& library) {
    struct Case {
        const char* name;
        Entry entry;
        std::u16string body;
        std::u16string label;
        jint a, b, c;
        HRESULT openStatus, sendStatus;
        std::string trace;
        std::string bytesSent;
    };
    const std::u16string beyondAscii = u"\u00E9\u20AC" + std::u16string(1, u'\0') + u"\U0001F600";
    const Case cases[] = {
        {"sendMessage", SEND, u"hello", u"", 0, 0, 0, MQ_OK, MQ_OK, WELCOME_SEND + OPENING, "hello"},
        {"sendMessageLabel", SEND_LABEL, u"hello", u"L", -1, 7, 0x7FFFFFFF, MQ_OK, MQ_OK,
         WELCOME_SEND_LABEL + OPENING, "hello"},
        {"modified UTF-8 body, informational status", SEND, beyondAscii, u"", 3, 2, 1, MQ_OK,
         MQ_INFORMATION_PROPERTY, WELCOME_SEND + OPENING,
         "\xC3\xA9\xE2\x82\xAC\xC0\x80\xED\xA0\xBD\xED\xB8\x80"},
        {"failed send", SEND, u"x", u"", 0, 0, 0, MQ_OK, MQ_ERROR_INSUFFICIENT_RESOURCES,
         WELCOME_SEND + OPENING + SEND_FAILED, "x"},
        {"failed open", SEND_LABEL, u"", u"", 0, 0, 0, MQ_ERROR_QUEUE_NOT_FOUND, MQ_OK,
         WELCOME_SEND_LABEL + OPENING + OPEN_FAILED + SEND_FAILED, ""},
    };
    for (const Case& c : cases) {
        fakejni::FakeJniEnv fake;
        const TestMqrtScript s = script(c.openStatus, MQ_OK, nullptr, c.sendStatus);
        library.setScript(&s);
        Arguments args;
        args.body = fake.newJavaString(c.body);
        args.formatName = fake.newJavaString(ORDERS);
        if (c.entry == SEND_LABEL) args.label = fake.newJavaString(c.label);
        args.a = c.a;
        args.b = c.b;
        args.c = c.c;
        const Outcome outcome = call(library, c.entry, fake.env(), args);
        const TestMqrtRecord& record = *library.getRecord();

        check(outcome.trace == c.trace, "%s: trace %s, expected %s", c.name,
              shown(outcome.trace).c_str(), shown(c.trace).c_str());
        check(outcome.sent == 0, "%s: returned %d", c.name, static_cast<int>(outcome.sent));
        check(std::string(record.calls) == "osc", "%s: runtime calls %s", c.name, record.calls);
        check(wide(record.openFormatName) == ORDERS && record.openAccess == MQ_SEND_ACCESS &&
                  record.openShareMode == MQ_DENY_NONE,
              "%s: opened %s with access 0x%X share mode 0x%X", c.name,
              narrow(wide(record.openFormatName)).c_str(), record.openAccess, record.openShareMode);
        const QUEUEHANDLE handle = c.openStatus < 0 ? nullptr : TEST_MQRT_HANDLE;
        check(record.sendHandle == handle, "%s: sent on %p", c.name, record.sendHandle);

        const bool recoverable = c.entry == SEND_LABEL;
        check(record.sendPropertyCount == (recoverable ? 3u : 2u), "%s: %u send properties",
              c.name, record.sendPropertyCount);
        const TestMqrtProperty* p = record.sendProperties;
        check(p[0].id == PROPID_M_LABEL && p[0].vt == VT_LPWSTR && p[0].pointerGiven,
              "%s: property 0 is id %u vt 0x%X", c.name, p[0].id, p[0].vt);
        check(p[1].id == PROPID_M_BODY && p[1].vt == (VT_VECTOR | VT_UI1) &&
                  p[1].elementCount == c.bytesSent.size(),
              "%s: property 1 is id %u vt 0x%X count %u", c.name, p[1].id, p[1].vt,
              p[1].elementCount);
        if (recoverable) {
            check(p[2].id == PROPID_M_DELIVERY && p[2].vt == VT_UI1 &&
                      p[2].number == MQMSG_DELIVERY_RECOVERABLE,
                  "%s: property 2 is id %u vt 0x%X value %u", c.name, p[2].id, p[2].vt, p[2].number);
        }
        const std::u16string labelSent = recoverable ? c.label : u"ACK MSQ FROM JAVA";
        check(wide(record.sendLabel) == labelSent, "%s: label %s", c.name,
              narrow(wide(record.sendLabel)).c_str());
        const std::string bytes(reinterpret_cast<const char*>(record.sendBody), record.sendBodySize);
        check(bytes == c.bytesSent, "%s: body %s", c.name, shown(bytes).c_str());
        check(record.sendStatusArrayGiven && !record.sendTransactionGiven,
              "%s: status array %d, transaction %d", c.name, record.sendStatusArrayGiven,
              record.sendTransactionGiven);
        expectClosedOnce(record, handle, c.name);
        expectStringsReleased(fake, c.name);
    }
}

/* An access violation inside the runtime ends each entry point on its caught
 * path, and the next call on the same thread runs normally. Two rounds, so
 * that a guard that only works once shows. */
void faultCases(const Library& library) {
    const std::string ok = "ok";
    for (int round = 1; round <= 2; ++round) {
        for (int e = 0; e < ENTRY_COUNT; ++e) {
            const Entry entry = static_cast<Entry>(e);
            const bool receive = isReceive(entry);
            std::string name = std::string(ENTRY_NAMES[e]) + " round " + std::to_string(round);
            fakejni::FakeJniEnv fake;
            Arguments args;
            args.formatName = fake.newJavaString(ORDERS);
            args.body = fake.newJavaString(u"body");
            args.label = fake.newJavaString(u"label");
            args.a = 1;
            args.c = 2000;

            TestMqrtScript s = script(MQ_OK, MQ_OK, &ok, MQ_OK,
                                      receive ? TEST_MQRT_FAULT_IN_RECEIVE : TEST_MQRT_FAULT_IN_SEND);
            library.setScript(&s);
            const Outcome faulted = call(library, entry, fake.env(), args);
            const TestMqrtRecord& record = *library.getRecord();
            const std::string& welcome = entry == RECEIVE_DEFAULT ? WELCOME_DEFAULT
                                         : entry == SEND          ? WELCOME_SEND
                                         : entry == SEND_LABEL    ? WELCOME_SEND_LABEL
                                                                  : WELCOME_NAMED;
            const std::string& opening = entry == RECEIVE_DEFAULT ? OPENING_DEFAULT : OPENING;
            const std::string expected = welcome + opening + (receive ? "" : CAUGHT);
            check(faulted.trace == expected, "%s, fault: trace %s, expected %s", name.c_str(),
                  shown(faulted.trace).c_str(), shown(expected).c_str());
            if (receive) {
                check(faulted.received == nullptr, "%s, fault: a string came back", name.c_str());
            } else {
                check(faulted.sent == 0, "%s, fault: returned %d", name.c_str(),
                      static_cast<int>(faulted.sent));
            }
            check(std::string(record.calls) == (receive ? "orc" : "osc"), "%s, fault: runtime calls %s",
                  name.c_str(), record.calls);
            expectClosedOnce(record, TEST_MQRT_HANDLE, (name + ", fault").c_str());
            expectStringsReleased(fake, (name + ", fault").c_str());

            s.misdeed = TEST_MQRT_BEHAVE;
            library.setScript(&s);
            const Outcome next = call(library, entry, fake.env(), args);
            const std::string nextTrace = welcome + opening + (entry == RECEIVE_DEFAULT ? ASCII_DEFAULT
                                                               : receive ? ASCII_NAMED : "");
            check(next.trace == nextTrace, "%s, next call: trace %s, expected %s", name.c_str(),
                  shown(next.trace).c_str(), shown(nextTrace).c_str());
            if (receive) {
                const fakejni::MadeString* made = fake.made(next.received);
                check(made != nullptr && made->utfBytes == ok, "%s, next call: no \"ok\" came back",
                      name.c_str());
            }
            expectClosedOnce(*library.getRecord(), TEST_MQRT_HANDLE, (name + ", next call").c_str());
            expectStringsReleased(fake, (name + ", next call").c_str());
        }
    }
}

/* A JVM that faults while it makes the received body's string. */
jstring JNICALL faultingNewStringUTF(JNIEnv*, const char*) {
    static void* const noAccess = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(noAccess) = 3;
    return reinterpret_cast<jstring>(&objectStandIn); /* shows when no fault happened */
}

/* A fault after the queue was closed, while the JVM makes the result: the
 * caught path must not close the queue a second time. */
void faultAfterCloseCases(const Library& library) {
    const std::string ok = "ok";
    for (int e = RECEIVE_DEFAULT; e <= RECEIVE_WITH_MODES; ++e) {
        const Entry entry = static_cast<Entry>(e);
        const std::string name = std::string(ENTRY_NAMES[e]) + ", fault in NewStringUTF";
        fakejni::FakeJniEnv fake;
        JNINativeInterface_ faultingTable = *fake.env()->functions;
        faultingTable.NewStringUTF = faultingNewStringUTF;
        JNIEnv_ faultingEnv = *fake.env();
        faultingEnv.functions = &faultingTable;
        Arguments args;
        args.formatName = fake.newJavaString(ORDERS);
        args.a = 1;
        args.c = 2000;
        const TestMqrtScript s = script(MQ_OK, MQ_OK, &ok);
        library.setScript(&s);
        const Outcome outcome = call(library, entry, &faultingEnv, args);
        const TestMqrtRecord& record = *library.getRecord();
        const std::string expected = entry == RECEIVE_DEFAULT
                                         ? WELCOME_DEFAULT + OPENING_DEFAULT + ASCII_DEFAULT
                                         : WELCOME_NAMED + OPENING + ASCII_NAMED;
        check(outcome.trace == expected, "%s: trace %s, expected %s", name.c_str(),
              shown(outcome.trace).c_str(), shown(expected).c_str());
        check(outcome.received == nullptr, "%s: a string came back", name.c_str());
        check(std::string(record.calls) == "orc", "%s: runtime calls %s", name.c_str(), record.calls);
        expectClosedOnce(record, TEST_MQRT_HANDLE, name.c_str());
        expectStringsReleased(fake, name.c_str());
    }
}

/* ---- exceptions that are not the guard's ----------------------------- */

const DWORD EXIT_BY_FILTER = 0xF117u;
volatile LONG filteredCode = 0;
volatile DWORD filteredThread = 0;

/* The process's last-resort filter, standing in for the JVM's handlers: it
 * notes what reached it and ends the thread that raised it. */
LONG WINAPI lastResortFilter(EXCEPTION_POINTERS* pointers) {
    filteredCode = static_cast<LONG>(pointers->ExceptionRecord->ExceptionCode);
    filteredThread = GetCurrentThreadId();
    ExitThread(EXIT_BY_FILTER);
}

struct ThreadRun {
    const Library* library;
    HANDLE gate;
    std::string trace;
    bool gotOk = false;
};

/* A write to a page that allows no access. */
void faultInHostCode() {
    static void* const noAccess = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(noAccess) = 2;
}

/* A software exception raised inside the runtime during a call. */
DWORD WINAPI raiseInsideCall(void* arg) {
    ThreadRun& run = *static_cast<ThreadRun*>(arg);
    fakejni::FakeJniEnv fake;
    Arguments args;
    args.formatName = fake.newJavaString(ORDERS);
    const TestMqrtScript s = script(MQ_OK, MQ_OK, nullptr, MQ_OK, TEST_MQRT_RAISE_IN_RECEIVE);
    run.library->setScript(&s);
    call(*run.library, RECEIVE_NAMED, fake.env(), args);
    return 0; /* not reached when the exception goes on past the guard */
}

/* A fault caught by the guard, then one in this thread's own code. */
DWORD WINAPI faultAfterGuardedCall(void* arg) {
    ThreadRun& run = *static_cast<ThreadRun*>(arg);
    fakejni::FakeJniEnv fake;
    Arguments args;
    args.formatName = fake.newJavaString(ORDERS);
    const TestMqrtScript s = script(MQ_OK, MQ_OK, nullptr, MQ_OK, TEST_MQRT_FAULT_IN_RECEIVE);
    run.library->setScript(&s);
    call(*run.library, RECEIVE_NAMED, fake.env(), args);
    faultInHostCode();
    return 0;
}

/* A receive that waits inside the runtime until the gate opens. */
DWORD WINAPI receiveBehindGate(void* arg) {
    ThreadRun& run = *static_cast<ThreadRun*>(arg);
    fakejni::FakeJniEnv fake;
    Arguments args;
    args.formatName = fake.newJavaString(ORDERS);
    const Outcome outcome = call(*run.library, RECEIVE_NAMED, fake.env(), args);
    const fakejni::MadeString* made = fake.made(outcome.received);
    run.gotOk = made != nullptr && made->utfBytes == "ok";
    return 0;
}

DWORD WINAPI faultOnly(void*) {
    faultInHostCode();
    return 0;
}

/* A thread ended by the filter inside a call leaves its trace capture
 * behind: standard output is put back here. */
void restoreStdout() {
    fflush(stdout);
    _dup2(originalStdout, 1);
    remove(traceFileName().c_str());
}

/* Runs `body` on a new thread and returns its exit code. */
DWORD runThread(LPTHREAD_START_ROUTINE body, ThreadRun* run, HANDLE* started = nullptr) {
    HANDLE thread = CreateThread(nullptr, 0, body, run, 0, nullptr);
    if (started != nullptr) {
        *started = thread;
        return 0;
    }
    WaitForSingleObject(thread, 60000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

/* Only processor faults raised on the guarded thread inside the guarded part
 * are the guard's; every other exception reaches the handlers further out. */
void elsewhereCases(const Library& library) {
    SetUnhandledExceptionFilter(lastResortFilter);
    ThreadRun run = {&library, nullptr, "", false};

    filteredCode = 0;
    check(runThread(raiseInsideCall, &run) == EXIT_BY_FILTER &&
              static_cast<DWORD>(filteredCode) == TEST_MQRT_SOFTWARE_EXCEPTION,
          "a software exception inside the runtime did not reach the outer handler (code 0x%lX)",
          static_cast<unsigned long>(filteredCode));

    restoreStdout();

    filteredCode = 0;
    check(runThread(faultAfterGuardedCall, &run) == EXIT_BY_FILTER &&
              static_cast<DWORD>(filteredCode) == EXCEPTION_ACCESS_VIOLATION,
          "a fault after a guarded call did not reach the outer handler (code 0x%lX)",
          static_cast<unsigned long>(filteredCode));

    /* While one thread waits inside a guarded receive, another faults. */
    const std::string ok = "ok";
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TestMqrtScript s = script(MQ_OK, MQ_OK, &ok);
    s.receiveGate = gate;
    library.setScript(&s);
    HANDLE waiting = nullptr;
    runThread(receiveBehindGate, &run, &waiting);
    /* Until the receive has been entered (the open and the receive are
     * recorded), for a minute at most. */
    const volatile int* callCount = &library.getRecord()->callCount;
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (*callCount < 2 && GetTickCount64() < deadline) Sleep(1);
    check(*callCount >= 2, "the receive behind the gate was never entered");
    filteredCode = 0;
    filteredThread = 0;
    ThreadRun other = {&library, nullptr, "", false};
    HANDLE faulting = nullptr;
    runThread(faultOnly, &other, &faulting);
    const DWORD faultingId = GetThreadId(faulting);
    WaitForSingleObject(faulting, 60000);
    DWORD faultingExit = 0;
    GetExitCodeThread(faulting, &faultingExit);
    check(faultingExit == EXIT_BY_FILTER && filteredThread == faultingId &&
              static_cast<DWORD>(filteredCode) == EXCEPTION_ACCESS_VIOLATION,
          "a fault on another thread did not reach that thread's outer handler");
    SetEvent(gate);
    WaitForSingleObject(waiting, 60000);
    DWORD waitingExit = 1;
    GetExitCodeThread(waiting, &waitingExit);
    check(waitingExit == 0 && run.gotOk,
          "the guarded receive did not complete normally after the other thread's fault");
    CloseHandle(waiting);
    CloseHandle(faulting);
    CloseHandle(gate);
}

#ifdef TAMBRO_HOST_X86
extern "C" __attribute__((noinline)) int __stdcall takesEightBytes(int a, int b) { return a + b; }
extern "C" __attribute__((noinline)) int __cdecl popsNothing(int a, int b) { return a - b; }

/* The probe itself reports a callee whose byte count is not what was pushed. */
void stackProbeCases(const Library&) {
    const uint32_t args[3] = {40, 2, 99};
    int32_t imbalance = 1;
    check(stdcallProbe(reinterpret_cast<const void*>(&takesEightBytes), args, 2, &imbalance) == 42 &&
              imbalance == 0,
          "a matching byte count: result or imbalance %d", imbalance);
    stdcallProbe(reinterpret_cast<const void*>(&takesEightBytes), args, 3, &imbalance);
    check(imbalance == -4, "4 bytes too many pushed: imbalance %d", imbalance);
    stdcallProbe(reinterpret_cast<const void*>(&popsNothing), args, 2, &imbalance);
    check(imbalance == -8, "a callee that pops nothing: imbalance %d", imbalance);
}
#endif

struct NamedCase {
    const char* name;
    void (*run)(const Library&);
};

const NamedCase CASES[] = {
    {"receive", receiveCases},
    {"send", sendCases},
    {"fault", faultCases},
    {"fault_after_close", faultAfterCloseCases},
    {"elsewhere", elsewhereCases},
#ifdef TAMBRO_HOST_X86
    {"stack_probe", stackProbeCases},
#endif
};

}  // namespace

int main(int argc, char** argv) {
    /* No error dialogs: a failure must end the test, not wait for a click. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (argc != 2) {
        fprintf(stderr, "usage: tambro_host <case>\n");
        return 2;
    }
    for (const NamedCase& c : CASES) {
        if (std::string(argv[1]) != c.name) continue;
        currentCase = c.name;
        originalStdout = _dup(1);
        Library library;
        if (loadLibrary(library)) c.run(library);
        fprintf(stderr, "%s: %s\n", c.name, failures == 0 ? "passed" : "FAILED");
        return failures == 0 ? 0 : 1;
    }
    fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}
