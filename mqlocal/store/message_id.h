// Message ids: 16 bytes drawn once per process, then a 32-bit counter, as
// MSMQ's ids are a source GUID and a sequence number.
#ifndef MQLOCAL_STORE_MESSAGE_ID_H
#define MQLOCAL_STORE_MESSAGE_ID_H

#include <stdint.h>

#include "mqrt/mqrt.h"

namespace mqlocal {

// Writes the next id of this process. Thread-safe.
void NewMessageId(uint8_t out[PROPID_M_MSGID_SIZE]);

// In a child of fork(), before it sends: draws the child's own prefix, or it
// would repeat its parent's ids. Run by the runtime's fork handler
// (DESIGN.md note 9).
void RedrawMessageIdsInChild();

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_MESSAGE_ID_H
