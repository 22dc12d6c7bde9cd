// What a SQLite failure on the store means to the store's callers: the
// MSMQ status it is reported as, and plain words for it with the mend.
#ifndef MQLOCAL_STORE_SQLITE_STATUS_H
#define MQLOCAL_STORE_SQLITE_STATUS_H

#include <string>

#include "mqrt/mqrt.h"

struct sqlite3;

namespace mqlocal {

// The status for a SQLite failure met by a queue operation. Damage, I/O
// errors, a full disk, a read-only file and lock time-outs are failures of
// the store, never "no message".
HRESULT StatusOf(int rc);

// Plain words for the failure `rc` while doing `doing` to the store file at
// `path`, with the mend; `db` (may be null) gives SQLite's own message.
std::string DescribeFailure(sqlite3* db, int rc, const std::string& path, const char* doing);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_SQLITE_STATUS_H
