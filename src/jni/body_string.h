/*
 * The Java string of a received message body.
 */
#ifndef TAMBRO_JNI_BODY_STRING_H
#define TAMBRO_JNI_BODY_STRING_H

#include <jni.h>

#include "queue/receive.h"
#include "queue/trace.h"

namespace tambro {

/* Makes the Java string of a successfully received body, read as its kind
 * (bodyKindOf) says: NewString over its UTF-16 units, or NewStringUTF over
 * its 8-bit text. Prints the profile's unicode-body or ascii-body line first.
 * Returns what the JVM returns, null when it cannot make the string. */
jstring bodyToJavaString(JNIEnv* env, const ReceivedBody& body, const TraceProfile& profile);

}  // namespace tambro

#endif  // TAMBRO_JNI_BODY_STRING_H
