/*
 * The Windows test host: loads TAMBRO.dll the way a JVM does, finds each
 * entry point by its exported name, calls it with a JNIEnv of our own and
 * checks the trace, the result, what reached the test MQRT.dll, the strings
 * the call took and gave back, and the state of the thread afterwards.
 *
 *   tambro_host <case>      runs one case; exit status 0 when all checks hold
 *
 * Most cases load the shipped TAMBRO.dll; the allocation cases load the test
 * variant seamed/TAMBRO.dll (seam_controls.h). The cases about standard
 * output run the host again as a child whose standard output is a file, and
 * read that file's bytes.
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

#include <map>
#include <string>
#include <vector>

#include "fake_jni_env.h"
#include "seam_controls.h"
#include "test_mqrt.h"

#if defined(_M_IX86) || defined(__i386__)
#define TAMBRO_HOST_X86 1
extern "C" uint32_t stdcallProbe(const void* fn, const uint32_t* args, uint32_t count,
                                 int32_t* imbalance);
#endif

namespace {

/* ---- checks ---------------------------------------------------------- */

/* Counted with interlocked increments: the threads case checks on several
 * threads at once. */
volatile LONG failures = 0;
std::string currentCase;
int originalStdout = -1; /* file descriptor 1 as the process started */

void check(bool holds, const char* format, ...) {
    if (holds) return;
    InterlockedIncrement(&failures);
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
const std::string OPENING =
    "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........\n";
const std::string OPEN_FAILED =
    "LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....\n";
const std::string UNICODE_DEFAULT = "LOGS FROM DLL UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
const std::string ASCII_DEFAULT = "LOGS FORM DLL ASCII VALUES ARE THERE IN MENTIONED QUEUE.\n";
const std::string UNICODE_NAMED = "UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
const std::string ASCII_NAMED = "ASCII VALUES ARE THERE IN MENTIONED QUEUE...\n";
const std::string SEND_FAILED = "itr s flops shows again..\n";
const std::string CAUGHT = "It is out of Try .in catch..\n";
const std::string NO_MEMORY = "LOGS FROM DLL..INSUFFICEINT RESOURCE...";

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
        const int file =
            _open(path_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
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
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_"
    "2III@28",
    "_Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel@32",
};
#else
const char* const EXPORT_NAMES[ENTRY_COUNT] = {
    "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_"
    "2III",
    "Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel",
};
#endif

const char* const ENTRY_NAMES[ENTRY_COUNT] = {"receiveMessage()", "receiveMessage(String)",
                                              "receiveMessage(String,int,int,int)", "sendMessage",
                                              "sendMessageLabel"};

bool isReceive(Entry entry) {
    return entry <= RECEIVE_WITH_MODES;
}

/* Which TAMBRO.dll a case loads: the shipped one beside this program, or the
 * test variant with the allocation seam in seamed/. */
enum Dll { SHIPPED, SEAMED };

struct Library {
    void* entries[ENTRY_COUNT] = {};
    TestMqrtSetScript setScript = nullptr;
    TestMqrtGetRecord getRecord = nullptr;
    /* The seam's controls; set only in the test variant. */
    TestSeamReset seamReset = nullptr;
    TestSeamFail seamFail = nullptr;
    TestSeamAllocations seamAllocations = nullptr;
    TestSeamOutstanding seamOutstanding = nullptr;
    TestSeamMismatched seamMismatched = nullptr;
};

/* This program's own path, and its directory with a trailing backslash. */
std::string programPath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
}

std::string programDirectory() {
    const std::string path = programPath();
    return path.substr(0, path.find_last_of('\\') + 1);
}

template <typename Fn>
bool findSeamControl(HMODULE tambro, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(GetProcAddress(tambro, name));
    check(fn != nullptr, "the test variant of TAMBRO.dll has no %s", name);
    return fn != nullptr;
}

/* True when the module was loaded from the system directory (on 64-bit
 * Windows, a 32-bit process's system DLLs may be named by either directory). */
bool inSystemDirectory(HMODULE module, std::string& path) {
    char name[MAX_PATH];
    path.assign(name, GetModuleFileNameA(module, name, MAX_PATH));
    const std::string directory = path.substr(0, path.find_last_of('\\'));
    char system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryA(system, MAX_PATH);
    char wow64[MAX_PATH];
    const UINT wow64Length = GetSystemWow64DirectoryA(wow64, MAX_PATH);
    return (systemLength != 0 && lstrcmpiA(directory.c_str(), system) == 0) ||
           (wow64Length != 0 && lstrcmpiA(directory.c_str(), wow64) == 0);
}

/* Loads TAMBRO.dll, which brings in the test MQRT.dll installed in the system
 * directory, as a deployment's is (none is beside this program). Loading
 * runs nothing of the library's: it prints nothing and calls no runtime. */
bool loadLibrary(Library& library, Dll dll) {
    const std::string path =
        dll == SHIPPED ? "TAMBRO.dll" : programDirectory() + "seamed\\TAMBRO.dll";
    TraceCapture capture;
    HMODULE tambro = LoadLibraryA(path.c_str());
    const std::string loadTrace = capture.finish();
    check(tambro != nullptr, "LoadLibrary(%s) failed with error %lu", path.c_str(), GetLastError());
    if (tambro == nullptr) return false;
    check(loadTrace.empty(), "loading %s printed %s", path.c_str(), shown(loadTrace).c_str());
    if (dll == SEAMED &&
        !(findSeamControl(tambro, TEST_SEAM_RESET, library.seamReset) &&
          findSeamControl(tambro, TEST_SEAM_FAIL, library.seamFail) &&
          findSeamControl(tambro, TEST_SEAM_ALLOCATIONS, library.seamAllocations) &&
          findSeamControl(tambro, TEST_SEAM_OUTSTANDING, library.seamOutstanding) &&
          findSeamControl(tambro, TEST_SEAM_MISMATCHED, library.seamMismatched))) {
        return false;
    }
    bool complete = true;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        library.entries[i] = reinterpret_cast<void*>(GetProcAddress(tambro, EXPORT_NAMES[i]));
        check(library.entries[i] != nullptr, "no export %s", EXPORT_NAMES[i]);
        complete = complete && library.entries[i] != nullptr;
    }
    HMODULE mqrt = GetModuleHandleA("MQRT.dll");
    check(mqrt != nullptr, "TAMBRO.dll did not bring in MQRT.dll");
    if (mqrt == nullptr) return false;
    std::string mqrtPath;
    const bool fromSystem = inSystemDirectory(mqrt, mqrtPath);
    check(fromSystem, "TAMBRO.dll bound %s, not the system directory's", mqrtPath.c_str());
    library.setScript =
        reinterpret_cast<TestMqrtSetScript>(GetProcAddress(mqrt, TEST_MQRT_SET_SCRIPT));
    library.getRecord =
        reinterpret_cast<TestMqrtGetRecord>(GetProcAddress(mqrt, TEST_MQRT_GET_RECORD));
    check(library.setScript != nullptr && library.getRecord != nullptr,
          "the MQRT.dll that TAMBRO.dll loaded is not the test runtime");
    if (library.getRecord != nullptr) {
        check(library.getRecord()->callCount == 0, "loading TAMBRO.dll made runtime calls %s",
              library.getRecord()->calls);
    }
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
uint32_t slot(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
uint32_t slot(jint value) {
    return static_cast<uint32_t>(value);
}
#endif

/* Calls one entry point the way the JVM does, leaving standard output as it
 * is; the trace of the outcome stays empty. */
Outcome invoke(const Library& library, Entry entry, JNIEnv* env, const Arguments& args) {
    void* fn = library.entries[entry];
    Outcome outcome;
    void* const chainBefore = exceptionChain();
#ifdef TAMBRO_HOST_X86
    std::vector<uint32_t> slots = {slot(env), slot(SELF)};
    switch (entry) {
        case RECEIVE_DEFAULT:
            break;
        case RECEIVE_NAMED:
            slots.insert(slots.end(), {slot(args.formatName)});
            break;
        case RECEIVE_WITH_MODES:
            slots.insert(slots.end(),
                         {slot(args.formatName), slot(args.a), slot(args.b), slot(args.c)});
            break;
        case SEND:
            slots.insert(slots.end(), {slot(args.body), slot(args.formatName), slot(args.a),
                                       slot(args.b), slot(args.c)});
            break;
        case SEND_LABEL:
            slots.insert(slots.end(), {slot(args.body), slot(args.formatName), slot(args.label),
                                       slot(args.a), slot(args.b), slot(args.c)});
            break;
        default:
            break;
    }
    int32_t imbalance = 0;
    const uint32_t result =
        stdcallProbe(fn, slots.data(), static_cast<uint32_t>(slots.size()), &imbalance);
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
                reinterpret_cast<jstring(JNICALL*)(JNIEnv*, jobject, jstring, jint, jint, jint)>(
                    fn)(env, SELF, args.formatName, args.a, args.b, args.c);
            break;
        case SEND:
            outcome.sent = reinterpret_cast<jint(JNICALL*)(JNIEnv*, jobject, jstring, jstring, jint,
                                                           jint, jint)>(fn)(
                env, SELF, args.body, args.formatName, args.a, args.b, args.c);
            break;
        case SEND_LABEL:
            outcome.sent = reinterpret_cast<jint(JNICALL*)(JNIEnv*, jobject, jstring, jstring,
                                                           jstring, jint, jint, jint)>(fn)(
                env, SELF, args.body, args.formatName, args.label, args.a, args.b, args.c);
            break;
        default:
            break;
    }
#endif
    check(exceptionChain() == chainBefore, "%s left the thread's exception chain changed",
          ENTRY_NAMES[entry]);
    return outcome;
}

/* Calls one entry point the way the JVM does and captures its trace. */
Outcome call(const Library& library, Entry entry, JNIEnv* env, const Arguments& args) {
    TraceCapture capture;
    Outcome outcome = invoke(library, entry, env, args);
    outcome.trace = capture.finish();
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
    struct Expected {
        MSGPROPID id;
        VARTYPE vt;
        uint32_t elements;
        uint32_t number;
        int pointer;
    };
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
    check(
        !record.receiveStatusArrayGiven && !record.receiveExtrasGiven && record.receiveAction == 0,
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
        {"sendMessage", SEND, u"hello", u"", 0, 0, 0, MQ_OK, MQ_OK, WELCOME_SEND + OPENING,
         "hello"},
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
        check(record.sendPropertyCount == (recoverable ? 3u : 2u), "%s: %u send properties", c.name,
              record.sendPropertyCount);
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
                  "%s: property 2 is id %u vt 0x%X value %u", c.name, p[2].id, p[2].vt,
                  p[2].number);
        }
        const std::u16string labelSent = recoverable ? c.label : u"ACK MSQ FROM JAVA";
        check(wide(record.sendLabel) == labelSent, "%s: label %s", c.name,
              narrow(wide(record.sendLabel)).c_str());
        const std::string bytes(reinterpret_cast<const char*>(record.sendBody),
                                record.sendBodySize);
        check(bytes == c.bytesSent, "%s: body %s", c.name, shown(bytes).c_str());
        check(record.sendStatusArrayGiven && !record.sendTransactionGiven,
              "%s: status array %d, transaction %d", c.name, record.sendStatusArrayGiven,
              record.sendTransactionGiven);
        expectClosedOnce(record, handle, c.name);
        expectStringsReleased(fake, c.name);
    }
}

/* A write to a page that allows no access. */
void faultInHostCode() {
    static void* const noAccess =
        VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(noAccess) = 2;
}

/* The trace lines of a call up to its open. */
std::string welcomeAndOpening(Entry entry) {
    switch (entry) {
        case RECEIVE_DEFAULT:
            return WELCOME_DEFAULT + OPENING_DEFAULT;
        case SEND:
            return WELCOME_SEND + OPENING;
        case SEND_LABEL:
            return WELCOME_SEND_LABEL + OPENING;
        default:
            return WELCOME_NAMED + OPENING;
    }
}

/* The arguments every entry point can take, made in `fake`. */
Arguments ordinaryArguments(fakejni::FakeJniEnv& fake) {
    Arguments args;
    args.formatName = fake.newJavaString(ORDERS);
    args.body = fake.newJavaString(u"body");
    args.label = fake.newJavaString(u"label");
    args.a = 1;
    args.c = 2000;
    return args;
}

/* A call that ends on its caught path: the trace up to the open (and the
 * caught line of the sends), null or 0, the runtime calls `calls` with one
 * close of `closed`, and every string released. */
void expectCaughtPath(const Library& library, Entry entry, fakejni::FakeJniEnv& fake,
                      const Arguments& args, int misdeed, const char* calls, QUEUEHANDLE closed,
                      const std::string& name) {
    const bool receive = isReceive(entry);
    const std::string ok = "ok";
    const TestMqrtScript s = script(MQ_OK, MQ_OK, &ok, MQ_OK, misdeed);
    library.setScript(&s);
    const Outcome faulted = call(library, entry, fake.env(), args);
    const TestMqrtRecord& record = *library.getRecord();
    const std::string expected = welcomeAndOpening(entry) + (receive ? "" : CAUGHT);
    check(faulted.trace == expected, "%s: trace %s, expected %s", name.c_str(),
          shown(faulted.trace).c_str(), shown(expected).c_str());
    if (receive) {
        check(faulted.received == nullptr, "%s: a string came back", name.c_str());
    } else {
        check(faulted.sent == 0, "%s: returned %d", name.c_str(), static_cast<int>(faulted.sent));
    }
    check(std::string(record.calls) == calls, "%s: runtime calls %s, expected %s", name.c_str(),
          record.calls, calls);
    expectClosedOnce(record, closed, name.c_str());
    expectStringsReleased(fake, name.c_str());
}

/* A call that runs normally on a runtime that behaves: the trace, "ok" back
 * from the receives, one close of the opened queue, every string released. */
void expectNormalCall(const Library& library, Entry entry, fakejni::FakeJniEnv& fake,
                      const Arguments& args, const std::string& name) {
    const bool receive = isReceive(entry);
    const std::string ok = "ok";
    const TestMqrtScript s = script(MQ_OK, MQ_OK, &ok);
    library.setScript(&s);
    const Outcome next = call(library, entry, fake.env(), args);
    const std::string nextTrace =
        welcomeAndOpening(entry) + (entry == RECEIVE_DEFAULT ? ASCII_DEFAULT
                                    : receive                ? ASCII_NAMED
                                                             : "");
    check(next.trace == nextTrace, "%s: trace %s, expected %s", name.c_str(),
          shown(next.trace).c_str(), shown(nextTrace).c_str());
    if (receive) {
        const fakejni::MadeString* made = fake.made(next.received);
        check(made != nullptr && made->utfBytes == ok, "%s: no \"ok\" came back", name.c_str());
    } else {
        check(next.sent == 0, "%s: returned %d", name.c_str(), static_cast<int>(next.sent));
    }
    expectClosedOnce(*library.getRecord(), TEST_MQRT_HANDLE, name.c_str());
    expectStringsReleased(fake, name.c_str());
}

/* The fault of the runtime's receive or send, whichever the entry point makes. */
int faultInCall(Entry entry) {
    return isReceive(entry) ? TEST_MQRT_FAULT_IN_RECEIVE : TEST_MQRT_FAULT_IN_SEND;
}

/* An access violation inside the runtime ends each entry point on its caught
 * path, and the next call on the same thread runs normally. Two rounds, so
 * that a guard that only works once shows. */
void faultCases(const Library& library) {
    for (int round = 1; round <= 2; ++round) {
        for (int e = 0; e < ENTRY_COUNT; ++e) {
            const Entry entry = static_cast<Entry>(e);
            std::string name = std::string(ENTRY_NAMES[e]) + " round " + std::to_string(round);
            fakejni::FakeJniEnv fake;
            const Arguments args = ordinaryArguments(fake);
            expectCaughtPath(library, entry, fake, args, faultInCall(entry),
                             isReceive(entry) ? "orc" : "osc", TEST_MQRT_HANDLE, name + ", fault");
            expectNormalCall(library, entry, fake, args, name + ", next call");
        }
    }
}

/* Faults at the other points of the guarded part, and inside the close that
 * the caught path makes itself. A fault inside the open comes before any
 * handle is written, so the caught path closes the null handle, once; a fault
 * inside a close comes after the pending close was cleared, so nothing closes
 * a second time; a close that faults on the caught path is caught by its own
 * guard. Each entry point, then a normal call on the same thread. */
void faultPointCases(const Library& library) {
    struct Point {
        const char* name;
        int misdeed; /* besides the fault in the call's own receive or send, if set */
        bool alsoFaultInCall;
        const char* receiveCalls;
        const char* sendCalls;
        QUEUEHANDLE closed;
    };
    const Point points[] = {
        {"fault inside MQOpenQueue", TEST_MQRT_FAULT_IN_OPEN, false, "oc", "oc", nullptr},
        {"fault inside MQCloseQueue", TEST_MQRT_FAULT_IN_CLOSE, false, "orc", "osc",
         TEST_MQRT_HANDLE},
        {"fault in the call, then in the caught path's close", TEST_MQRT_FAULT_IN_CLOSE, true,
         "orc", "osc", TEST_MQRT_HANDLE},
    };
    for (const Point& point : points) {
        for (int e = 0; e < ENTRY_COUNT; ++e) {
            const Entry entry = static_cast<Entry>(e);
            const std::string name = std::string(ENTRY_NAMES[e]) + ", " + point.name;
            fakejni::FakeJniEnv fake;
            const Arguments args = ordinaryArguments(fake);
            const int misdeed = point.misdeed | (point.alsoFaultInCall ? faultInCall(entry) : 0);
            expectCaughtPath(library, entry, fake, args, misdeed,
                             isReceive(entry) ? point.receiveCalls : point.sendCalls, point.closed,
                             name);
            expectNormalCall(library, entry, fake, args, name + ", next call");
        }
    }
}

/* A JVM that faults while it makes the received body's string. */
jstring JNICALL faultingNewStringUTF(JNIEnv*, const char*) {
    faultInHostCode();
    return reinterpret_cast<jstring>(&objectStandIn); /* shows when no fault happened */
}

jstring JNICALL faultingNewString(JNIEnv*, const jchar*, jsize) {
    faultInHostCode();
    return reinterpret_cast<jstring>(&objectStandIn); /* shows when no fault happened */
}

/* A fault after the queue was closed, while the JVM makes the result from an
 * 8-bit body (NewStringUTF) or a UTF-16 one (NewString): the caught path must
 * not close the queue a second time. */
void faultAfterCloseCases(const Library& library) {
    const std::string ok = "ok";
    const std::string utf16Hi("H\0i\0", 4);
    for (int utf16 = 0; utf16 <= 1; ++utf16) {
        for (int e = RECEIVE_DEFAULT; e <= RECEIVE_WITH_MODES; ++e) {
            const Entry entry = static_cast<Entry>(e);
            const std::string name = std::string(ENTRY_NAMES[e]) +
                                     (utf16 ? ", fault in NewString" : ", fault in NewStringUTF");
            fakejni::FakeJniEnv fake;
            JNINativeInterface_ faultingTable = *fake.env()->functions;
            if (utf16) {
                faultingTable.NewString = faultingNewString;
            } else {
                faultingTable.NewStringUTF = faultingNewStringUTF;
            }
            JNIEnv_ faultingEnv = *fake.env();
            faultingEnv.functions = &faultingTable;
            Arguments args;
            args.formatName = fake.newJavaString(ORDERS);
            args.a = 1;
            args.c = 2000;
            const TestMqrtScript s = script(MQ_OK, MQ_OK, utf16 ? &utf16Hi : &ok);
            library.setScript(&s);
            const Outcome outcome = call(library, entry, &faultingEnv, args);
            const TestMqrtRecord& record = *library.getRecord();
            const std::string bodyLine = entry == RECEIVE_DEFAULT
                                             ? (utf16 ? UNICODE_DEFAULT : ASCII_DEFAULT)
                                             : (utf16 ? UNICODE_NAMED : ASCII_NAMED);
            const std::string expected = welcomeAndOpening(entry) + bodyLine;
            check(outcome.trace == expected, "%s: trace %s, expected %s", name.c_str(),
                  shown(outcome.trace).c_str(), shown(expected).c_str());
            check(outcome.received == nullptr, "%s: a string came back", name.c_str());
            check(std::string(record.calls) == "orc", "%s: runtime calls %s", name.c_str(),
                  record.calls);
            expectClosedOnce(record, TEST_MQRT_HANDLE, name.c_str());
            expectStringsReleased(fake, name.c_str());
            expectNormalCall(library, entry, fake, args, name + ", next call");
        }
    }
}

/* ---- C++ exceptions inside the guard (the test variant) -------------- */

/* No block of the seam still held, none given back wrongly. */
void expectSeamClear(const Library& library, const std::string& name) {
    check(library.seamOutstanding(TEST_SEAM_HEAP) == 0 &&
              library.seamOutstanding(TEST_SEAM_ZEROED_BLOCK) == 0,
          "%s: %d heap blocks and %d receive buffers not given back", name.c_str(),
          library.seamOutstanding(TEST_SEAM_HEAP), library.seamOutstanding(TEST_SEAM_ZEROED_BLOCK));
    check(library.seamMismatched() == 0, "%s: %d releases matched no allocation", name.c_str(),
          library.seamMismatched());
}

/* An allocation that fails inside the DLL. A format name or a receive buffer
 * that cannot be had ends the guarded part with std::bad_alloc, which must be
 * caught inside the guard's fault registration and end the call on its
 * caught path (a C++ exception that unwound through the registration would
 * leave the thread's exception chain pointing into a dead frame on x86); a
 * string copy that cannot be had ends the call before anything is printed
 * or opened. Then, on the same thread, a fault is still caught and a normal
 * call runs normally. */
void allocationCases(const Library& library) {
    struct Case {
        const char* name;
        Entry entry;
        int kind;    /* TestSeamKind of the allocation that fails */
        int nth;     /* which one, counted from the call's start; 0: none */
        int misdeed; /* TestMqrtMisdeed flags */
        std::string trace;
        const char* calls;
        int closes;
        QUEUEHANDLE closed;
    };
    const Case cases[] = {
        {"format name not allocated", RECEIVE_DEFAULT, TEST_SEAM_HEAP, 1, TEST_MQRT_BEHAVE,
         WELCOME_DEFAULT + NO_MEMORY, "", 0, nullptr},
        {"receive buffer not had", RECEIVE_DEFAULT, TEST_SEAM_ZEROED_BLOCK, 1, TEST_MQRT_BEHAVE,
         WELCOME_DEFAULT + OPENING_DEFAULT, "oc", 1, TEST_MQRT_HANDLE},
        {"receive buffer not had", RECEIVE_NAMED, TEST_SEAM_ZEROED_BLOCK, 1, TEST_MQRT_BEHAVE,
         WELCOME_NAMED + OPENING, "oc", 1, TEST_MQRT_HANDLE},
        {"receive buffer not had", RECEIVE_WITH_MODES, TEST_SEAM_ZEROED_BLOCK, 1, TEST_MQRT_BEHAVE,
         WELCOME_NAMED + OPENING, "oc", 1, TEST_MQRT_HANDLE},
        {"receive buffer not had, then the caught path's close faults", RECEIVE_NAMED,
         TEST_SEAM_ZEROED_BLOCK, 1, TEST_MQRT_FAULT_IN_CLOSE, WELCOME_NAMED + OPENING, "oc", 1,
         TEST_MQRT_HANDLE},
        {"fault inside MQOpenQueue frees the built format name", RECEIVE_DEFAULT, TEST_SEAM_HEAP, 0,
         TEST_MQRT_FAULT_IN_OPEN, WELCOME_DEFAULT + OPENING_DEFAULT, "oc", 1, nullptr},
        {"copy of the format name not allocated", RECEIVE_NAMED, TEST_SEAM_HEAP, 1,
         TEST_MQRT_BEHAVE, "", "", 0, nullptr},
        {"copy of the format name not allocated", RECEIVE_WITH_MODES, TEST_SEAM_HEAP, 1,
         TEST_MQRT_BEHAVE, "", "", 0, nullptr},
        /* A send's heap blocks: the body's units, its bytes, the name's
         * copy, the label's copy. */
        {"room for the body's units not allocated", SEND, TEST_SEAM_HEAP, 1, TEST_MQRT_BEHAVE, "",
         "", 0, nullptr},
        {"copy of the body not allocated", SEND_LABEL, TEST_SEAM_HEAP, 2, TEST_MQRT_BEHAVE, "", "",
         0, nullptr},
        {"copy of the format name not allocated", SEND, TEST_SEAM_HEAP, 3, TEST_MQRT_BEHAVE, "", "",
         0, nullptr},
        {"copy of the format name not allocated", SEND_LABEL, TEST_SEAM_HEAP, 3, TEST_MQRT_BEHAVE,
         "", "", 0, nullptr},
        {"copy of the label not allocated", SEND_LABEL, TEST_SEAM_HEAP, 4, TEST_MQRT_BEHAVE, "", "",
         0, nullptr},
    };
    const std::string ok = "ok";
    for (const Case& c : cases) {
        const std::string name = std::string(ENTRY_NAMES[c.entry]) + ", " + c.name;
        fakejni::FakeJniEnv fake;
        const Arguments args = ordinaryArguments(fake);
        const TestMqrtScript s = script(MQ_OK, MQ_OK, &ok, MQ_OK, c.misdeed);
        library.setScript(&s);
        library.seamReset();
        if (c.nth > 0) library.seamFail(c.kind, c.nth);
        const Outcome outcome = call(library, c.entry, fake.env(), args);
        const TestMqrtRecord& record = *library.getRecord();

        check(outcome.trace == c.trace, "%s: trace %s, expected %s", name.c_str(),
              shown(outcome.trace).c_str(), shown(c.trace).c_str());
        if (isReceive(c.entry)) {
            check(outcome.received == nullptr, "%s: a string came back", name.c_str());
        } else {
            check(outcome.sent == 0, "%s: returned %d", name.c_str(),
                  static_cast<int>(outcome.sent));
        }
        /* The call stopped at the allocation that failed. */
        if (c.nth > 0) {
            check(library.seamAllocations(c.kind) == c.nth,
                  "%s: %d allocations of the kind, expected %d", name.c_str(),
                  library.seamAllocations(c.kind), c.nth);
        }
        check(std::string(record.calls) == c.calls, "%s: runtime calls %s, expected %s",
              name.c_str(), record.calls, c.calls);
        check(record.closeCount == c.closes, "%s: MQCloseQueue called %d times", name.c_str(),
              record.closeCount);
        check(c.closes == 0 || record.closeHandles[0] == c.closed, "%s: closed %p, expected %p",
              name.c_str(), record.closeHandles[0], c.closed);
        expectStringsReleased(fake, name.c_str());
        expectSeamClear(library, name);

        library.seamReset();
        expectCaughtPath(library, c.entry, fake, args, faultInCall(c.entry),
                         isReceive(c.entry) ? "orc" : "osc", TEST_MQRT_HANDLE,
                         name + ", then a fault");
        expectNormalCall(library, c.entry, fake, args, name + ", then a normal call");
        expectSeamClear(library, name + ", afterwards");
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

/* ---- standard output as the process has it ------------------------- */

/* The host run again as a child with `childCase`, its standard output a new
 * file and its standard error this process's: the bytes that reached the
 * file and the exit status. */
struct ChildRun {
    bool started = false;
    DWORD exitCode = 1;
    std::string output;
};

ChildRun runChild(const char* childCase) {
    ChildRun run;
    const std::string path =
        "child-" + std::to_string(GetCurrentProcessId()) + "-" + childCase + ".out";
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(out != INVALID_HANDLE_VALUE, "%s: cannot create %s", childCase, path.c_str());
    if (out == INVALID_HANDLE_VALUE) return run;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE errCopy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &errCopy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        err = errCopy;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string commandLine = "\"" + programPath() + "\" " + childCase;
    PROCESS_INFORMATION process = {};
    run.started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &process) != 0;
    CloseHandle(out);
    if (errCopy != nullptr) CloseHandle(errCopy);
    check(run.started, "%s: CreateProcess failed with error %lu", childCase, GetLastError());
    if (run.started) {
        WaitForSingleObject(process.hProcess, 120000);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    FILE* file = fopen(path.c_str(), "rb");
    if (file != nullptr) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) run.output.append(chunk, got);
        fclose(file);
    }
    remove(path.c_str());
    check(run.exitCode == 0, "%s: the child ended with status %lu", childCase, run.exitCode);
    return run;
}

/* `text` as msvcrt's text mode writes it: every \n as CR LF. */
std::string withCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

/* A few calls, one after another, straight to the child's standard output. */
void childSequence(const Library& library) {
    const std::string utf16Hi("H\0i\0", 4);
    fakejni::FakeJniEnv fake;
    const Arguments args = ordinaryArguments(fake);
    TestMqrtScript s = script(MQ_OK, MQ_OK, &utf16Hi);
    library.setScript(&s);
    invoke(library, RECEIVE_DEFAULT, fake.env(), args);
    s = script(MQ_OK, MQ_OK, nullptr, MQ_ERROR_INSUFFICIENT_RESOURCES);
    library.setScript(&s);
    invoke(library, SEND, fake.env(), args);
    s = script(MQ_OK, MQ_OK, nullptr, MQ_OK, TEST_MQRT_FAULT_IN_SEND);
    library.setScript(&s);
    invoke(library, SEND_LABEL, fake.env(), args);
    s = script(MQ_ERROR_QUEUE_NOT_FOUND);
    library.setScript(&s);
    invoke(library, RECEIVE_WITH_MODES, fake.env(), args);
    expectStringsReleased(fake, "child_sequence");
}

/* The no-memory text, which has no line end, then a whole call. */
void childSequenceSeamed(const Library& library) {
    const std::string ok = "ok";
    fakejni::FakeJniEnv fake;
    const Arguments args = ordinaryArguments(fake);
    const TestMqrtScript s = script(MQ_OK, MQ_OK, &ok);
    library.setScript(&s);
    library.seamReset();
    library.seamFail(TEST_SEAM_HEAP, 1);
    invoke(library, RECEIVE_DEFAULT, fake.env(), args);
    invoke(library, RECEIVE_NAMED, fake.env(), args);
    expectStringsReleased(fake, "child_sequence_seamed");
}

/* The exact bytes on standard output: msvcrt's text mode writes every line
 * end as CR LF, as any C program's and a Java program's output on Windows,
 * and nothing else is added or lost. */
void stdoutBytesCases(const Library&) {
    const ChildRun shipped = runChild("child_sequence");
    const std::string expected = withCrLf(
        WELCOME_DEFAULT + OPENING_DEFAULT + UNICODE_DEFAULT + WELCOME_SEND + OPENING + SEND_FAILED +
        WELCOME_SEND_LABEL + OPENING + CAUGHT + WELCOME_NAMED + OPENING + OPEN_FAILED);
    check(shipped.output == expected, "TAMBRO.dll: standard output %s, expected %s",
          shown(shipped.output).c_str(), shown(expected).c_str());

    const ChildRun seamed = runChild("child_sequence_seamed");
    const std::string expectedSeamed =
        withCrLf(WELCOME_DEFAULT + NO_MEMORY + WELCOME_NAMED + OPENING + ASCII_NAMED);
    check(seamed.output == expectedSeamed, "seamed/TAMBRO.dll: standard output %s, expected %s",
          shown(seamed.output).c_str(), shown(expectedSeamed).c_str());
}

/* Three programs of calls, each run by two threads at once. Each program's
 * lines are in `lines`; those no other program prints are in `ownLines`, in
 * the order one call prints them. */
struct ThreadProgram {
    Entry entry;
    std::vector<std::string> lines;
    std::vector<std::string> ownLines;
};

const int THREADS_PER_PROGRAM = 2;
const int CALLS_PER_THREAD = 150;

const std::vector<ThreadProgram>& threadPrograms() {
    static const std::vector<ThreadProgram> programs = {
        {RECEIVE_DEFAULT,
         {WELCOME_DEFAULT, OPENING_DEFAULT, UNICODE_DEFAULT},
         {WELCOME_DEFAULT, OPENING_DEFAULT, UNICODE_DEFAULT}},
        {SEND, {WELCOME_SEND, OPENING, SEND_FAILED}, {WELCOME_SEND, SEND_FAILED}},
        {RECEIVE_NAMED, {WELCOME_NAMED, OPENING, UNICODE_NAMED}, {WELCOME_NAMED, UNICODE_NAMED}},
    };
    return programs;
}

struct ThreadCalls {
    const Library* library;
    HANDLE gate;
    Entry entry;
    int good = 0;
    int stillHeld = -1;
};

/* One thread of the threads case: its own JNIEnv, its calls one after
 * another once the gate opens. */
DWORD WINAPI callsOnOneThread(void* arg) {
    ThreadCalls& calls = *static_cast<ThreadCalls*>(arg);
    WaitForSingleObject(calls.gate, 60000);
    fakejni::FakeJniEnv fake;
    for (int i = 0; i < CALLS_PER_THREAD; ++i) {
        const Arguments args = ordinaryArguments(fake);
        const Outcome outcome = invoke(*calls.library, calls.entry, fake.env(), args);
        if (isReceive(calls.entry)) {
            const fakejni::MadeString* made = fake.made(outcome.received);
            if (made != nullptr && made->units == u"Hi") ++calls.good;
        } else if (outcome.sent == 0) {
            ++calls.good;
        }
    }
    calls.stillHeld = fake.held();
    return 0;
}

void childThreads(const Library& library) {
    const std::string utf16Hi("H\0i\0", 4);
    const TestMqrtScript s = script(MQ_OK, MQ_OK, &utf16Hi, MQ_ERROR_INSUFFICIENT_RESOURCES);
    library.setScript(&s);
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<ThreadCalls> calls;
    for (const ThreadProgram& program : threadPrograms()) {
        for (int t = 0; t < THREADS_PER_PROGRAM; ++t)
            calls.push_back({&library, gate, program.entry});
    }
    std::vector<HANDLE> threads;
    for (ThreadCalls& c : calls)
        threads.push_back(CreateThread(nullptr, 0, callsOnOneThread, &c, 0, nullptr));
    SetEvent(gate);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 120000);
    for (size_t i = 0; i < calls.size(); ++i) {
        check(calls[i].good == CALLS_PER_THREAD && calls[i].stillHeld == 0,
              "thread %u (%s): %d of %d calls came back right, %d strings still held",
              static_cast<unsigned>(i), ENTRY_NAMES[calls[i].entry], calls[i].good,
              CALLS_PER_THREAD, calls[i].stillHeld);
        CloseHandle(threads[i]);
    }
    CloseHandle(gate);
}

/* Calls on several threads at once, through msvcrt's text-mode standard
 * output: every line whole and ended by CR LF, and each program's own lines
 * in the order of its calls. Two threads share a program, so at any point
 * a line of a call may run ahead of the line before it by at most two. */
void threadsCases(const Library&) {
    const ChildRun child = runChild("child_threads");
    const std::vector<ThreadProgram>& programs = threadPrograms();
    std::map<std::string, int> counts;
    int badLines = 0;
    size_t start = 0;
    while (start < child.output.size() && badLines < 5) {
        const size_t end = child.output.find("\r\n", start);
        if (end == std::string::npos) {
            check(false, "the output ends in a line without CR LF: %s",
                  shown(child.output.substr(start, 80)).c_str());
            break;
        }
        const std::string line = child.output.substr(start, end - start) + "\n";
        start = end + 2;
        bool known = false;
        for (const ThreadProgram& program : programs) {
            for (const std::string& text : program.lines) known = known || text == line;
        }
        if (!known || line.find('\r') != std::string::npos) {
            check(false, "a line that is none of the texts: %s", shown(line).c_str());
            ++badLines;
            continue;
        }
        for (const ThreadProgram& program : programs) {
            for (size_t k = 0; k < program.ownLines.size(); ++k) {
                if (program.ownLines[k] != line) continue;
                /* Never more of a line than of the one before it in a call;
                 * never more calls begun than finished, plus one per thread. */
                const int before = k == 0 ? counts[program.ownLines.back()] + THREADS_PER_PROGRAM
                                          : counts[program.ownLines[k - 1]];
                if (counts[line] >= before) {
                    check(false, "%s printed out of its calls' order at byte %u",
                          shown(line).c_str(), static_cast<unsigned>(start));
                    ++badLines;
                }
            }
        }
        ++counts[line];
    }
    const int perProgram = THREADS_PER_PROGRAM * CALLS_PER_THREAD;
    for (const ThreadProgram& program : programs) {
        for (const std::string& text : program.ownLines) {
            check(counts[text] == perProgram, "%s: %d lines, expected %d", shown(text).c_str(),
                  counts[text], perProgram);
        }
    }
    check(counts[OPENING] == 2 * perProgram, "%s: %d lines, expected %d", shown(OPENING).c_str(),
          counts[OPENING], 2 * perProgram);
}

#ifdef TAMBRO_HOST_X86
extern "C" __attribute__((noinline)) int __stdcall takesEightBytes(int a, int b) {
    return a + b;
}
extern "C" __attribute__((noinline)) int __cdecl popsNothing(int a, int b) {
    return a - b;
}

/* The probe itself reports a callee whose byte count is not what was pushed. */
void stackProbeCases(const Library&) {
    const uint32_t args[3] = {40, 2, 99};
    int32_t imbalance = 1;
    check(
        stdcallProbe(reinterpret_cast<const void*>(&takesEightBytes), args, 2, &imbalance) == 42 &&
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
    Dll dll;
};

/* The child cases run only as children of stdout_bytes and threads. */
const NamedCase CASES[] = {
    {"receive", receiveCases, SHIPPED},
    {"send", sendCases, SHIPPED},
    {"fault", faultCases, SHIPPED},
    {"fault_points", faultPointCases, SHIPPED},
    {"fault_after_close", faultAfterCloseCases, SHIPPED},
    {"elsewhere", elsewhereCases, SHIPPED},
    {"allocation", allocationCases, SEAMED},
    {"stdout_bytes", stdoutBytesCases, SHIPPED},
    {"threads", threadsCases, SHIPPED},
    {"child_sequence", childSequence, SHIPPED},
    {"child_sequence_seamed", childSequenceSeamed, SEAMED},
    {"child_threads", childThreads, SHIPPED},
#ifdef TAMBRO_HOST_X86
    {"stack_probe", stackProbeCases, SHIPPED},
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
        if (loadLibrary(library, c.dll)) c.run(library);
        fprintf(stderr, "%s: %s\n", c.name, failures == 0 ? "passed" : "FAILED");
        return failures == 0 ? 0 : 1;
    }
    fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}
