/*
 * The trace profile of each entry point.
 */
#ifndef TAMBRO_JNI_TRACE_PROFILES_H
#define TAMBRO_JNI_TRACE_PROFILES_H

#include "queue/trace_profile.h"

namespace tambro {

extern const TraceProfile RECEIVE_DEFAULT_QUEUE_PROFILE;  /* receiveMessage() */
extern const TraceProfile RECEIVE_NAMED_QUEUE_PROFILE;    /* receiveMessage(String) */
extern const TraceProfile RECEIVE_WITH_MODES_PROFILE;     /* receiveMessage(String, int, int, int) */
extern const TraceProfile SEND_MESSAGE_PROFILE;           /* sendMessage */
extern const TraceProfile SEND_MESSAGE_LABEL_PROFILE;     /* sendMessageLabel */

}  // namespace tambro

#endif  // TAMBRO_JNI_TRACE_PROFILES_H
