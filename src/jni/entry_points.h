/*
 * The five native methods of quenlat.com.tabrek.MsmqJniReceiver, the only
 * names the library exports. The long names carry the argument types, so the
 * JVM binds each receiveMessage overload, and sendMessage, by its own name.
 */
#ifndef TAMBRO_JNI_ENTRY_POINTS_H
#define TAMBRO_JNI_ENTRY_POINTS_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* receiveMessage(): one message from private$\myQueue on the local computer. */
JNIEXPORT jstring JNICALL Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__(JNIEnv* env,
                                                                                   jobject self);

/* receiveMessage(String formatName): one message from the caller's queue. */
JNIEXPORT jstring JNICALL
Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(JNIEnv* env,
                                                                            jobject self,
                                                                            jstring formatName);

/* receiveMessage(String formatName, int access, int shareMode, int timeoutMs). */
JNIEXPORT jstring JNICALL
Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III(
    JNIEnv* env, jobject self, jstring formatName, jint access, jint shareMode, jint timeoutMs);

/* sendMessage(String body, String formatName, int, int, int): labelled
 * "ACK MSQ FROM JAVA"; the three ints are not used. Returns 0. */
JNIEXPORT jint JNICALL
Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
    JNIEnv* env, jobject self, jstring body, jstring formatName, jint unused1, jint unused2,
    jint unused3);

/* sendMessageLabel(String body, String formatName, String label, int, int,
 * int): the caller's label, recoverable delivery; the ints are not used.
 * Returns 0. */
JNIEXPORT jint JNICALL Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel(
    JNIEnv* env, jobject self, jstring body, jstring formatName, jstring label, jint unused1,
    jint unused2, jint unused3);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TAMBRO_JNI_ENTRY_POINTS_H
