#include "jni/entry_point_traces.h"

namespace tambro {

/* The texts are the system's fixed lines and are printed exactly as they
 * stand, odd spellings included; the no-memory text has no line end. */

namespace {

constexpr char OPENING_NAMED_QUEUE[] =
    "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........\n";
constexpr char OPEN_FAILED[] =
    "LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....\n";
constexpr char WELCOME_VORLISK[] = "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...\n";
constexpr char UNICODE_BODY[] = "UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
constexpr char ASCII_BODY[] = "ASCII VALUES ARE THERE IN MENTIONED QUEUE...\n";
constexpr char SEND_FAILED[] = "itr s flops shows again..\n";
constexpr char CAUGHT[] = "It is out of Try .in catch..\n";

}  // namespace

const TraceProfile RECEIVE_DEFAULT_QUEUE_PROFILE = {
    /* welcome      */ "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK....\n",
    /* noMemory     */ "LOGS FROM DLL..INSUFFICEINT RESOURCE...",
    /* opening      */
    "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS= FOR LOCAL HOST..\n",
    /* openFailed   */ OPEN_FAILED,
    /* unicodeBody  */ "LOGS FROM DLL UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n",
    /* asciiBody    */ "LOGS FORM DLL ASCII VALUES ARE THERE IN MENTIONED QUEUE.\n",
    /* sendFailed   */ nullptr,
    /* caught       */ nullptr,
};

const TraceProfile RECEIVE_NAMED_QUEUE_PROFILE = {
    /* welcome      */ WELCOME_VORLISK,
    /* noMemory     */ nullptr,
    /* opening      */ OPENING_NAMED_QUEUE,
    /* openFailed   */ OPEN_FAILED,
    /* unicodeBody  */ UNICODE_BODY,
    /* asciiBody    */ ASCII_BODY,
    /* sendFailed   */ nullptr,
    /* caught       */ nullptr,
};

const TraceProfile RECEIVE_WITH_MODES_PROFILE = {
    /* welcome      */ WELCOME_VORLISK,
    /* noMemory     */ nullptr,
    /* opening      */ OPENING_NAMED_QUEUE,
    /* openFailed   */ OPEN_FAILED,
    /* unicodeBody  */ UNICODE_BODY,
    /* asciiBody    */ ASCII_BODY,
    /* sendFailed   */ nullptr,
    /* caught       */ nullptr,
};

const TraceProfile SEND_MESSAGE_PROFILE = {
    /* welcome      */ "LOGS FROM DLL.VORLISK WORLD.WELCOME IN WORLD OF JNI...\n",
    /* noMemory     */ nullptr,
    /* opening      */ OPENING_NAMED_QUEUE,
    /* openFailed   */ OPEN_FAILED,
    /* unicodeBody  */ nullptr,
    /* asciiBody    */ nullptr,
    /* sendFailed   */ SEND_FAILED,
    /* caught       */ CAUGHT,
};

const TraceProfile SEND_MESSAGE_LABEL_PROFILE = {
    /* welcome      */ WELCOME_VORLISK,
    /* noMemory     */ nullptr,
    /* opening      */ OPENING_NAMED_QUEUE,
    /* openFailed   */ OPEN_FAILED,
    /* unicodeBody  */ nullptr,
    /* asciiBody    */ nullptr,
    /* sendFailed   */ SEND_FAILED,
    /* caught       */ CAUGHT,
};

}  // namespace tambro
