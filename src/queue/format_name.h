/*
 * Format names: the zero-terminated UTF-16 names by which the runtime knows a
 * queue. The library builds only one itself, the direct name of the default
 * queue; every other name comes from a Java caller.
 */
#ifndef TAMBRO_QUEUE_FORMAT_NAME_H
#define TAMBRO_QUEUE_FORMAT_NAME_H

#include "mqrt/mqrt.h"
#include "queue/trace.h"

namespace tambro {

/* The local computer, and the private queue that receiveMessage() reads. */
inline constexpr MQWCHAR DEFAULT_COMPUTER_NAME[] = u".";
inline constexpr MQWCHAR DEFAULT_QUEUE_PATH[] = u"private$\\myQueue";

/* Returns a new direct format name, "DIRECT=OS:<computerName>\<queuePath>",
 * in a zero-filled buffer of len(computerName) + len(queuePath) + 12 UTF-16
 * units whose last unit is the terminator. The caller owns it and frees it
 * with freeFormatName. When the buffer cannot be allocated, prints the
 * profile's no-memory line and returns null. */
MQWCHAR* buildDirectFormatName(const MQWCHAR* computerName, const MQWCHAR* queuePath,
                               const TraceProfile& profile) noexcept;

/* Frees a name from buildDirectFormatName; null is ignored. */
void freeFormatName(MQWCHAR* formatName) noexcept;

}  // namespace tambro

#endif  // TAMBRO_QUEUE_FORMAT_NAME_H
