/*
 * The fixed trace texts of each entry point, one TraceProfile per native
 * method.
 */
#ifndef TAMBRO_JNI_ENTRY_POINT_TRACES_H
#define TAMBRO_JNI_ENTRY_POINT_TRACES_H

#include "queue/trace.h"

namespace tambro {

extern const TraceProfile RECEIVE_DEFAULT_QUEUE_PROFILE; /* receiveMessage() */
extern const TraceProfile RECEIVE_NAMED_QUEUE_PROFILE;   /* receiveMessage(String) */
extern const TraceProfile RECEIVE_WITH_MODES_PROFILE;    /* receiveMessage(String, int, int, int) */
extern const TraceProfile SEND_MESSAGE_PROFILE;          /* sendMessage */
extern const TraceProfile SEND_MESSAGE_LABEL_PROFILE;    /* sendMessageLabel */

}  // namespace tambro

#endif  // TAMBRO_JNI_ENTRY_POINT_TRACES_H
