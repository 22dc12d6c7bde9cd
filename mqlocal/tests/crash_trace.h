// The trace of a store directory's file system changes that the crash
// recorder (crash_recorder.cc, preloaded) appends and the crash check
// (crash_check.cc) reads back: one record per call that changed a file of
// the directory, a name in it, or what of it is durable, in the order the
// calls returned, and the workload's own marks between them. Each record is
// appended with a single write(2) to a file opened O_APPEND, so that the
// records of concurrent processes never interleave.
#ifndef MQLOCAL_TESTS_CRASH_TRACE_H
#define MQLOCAL_TESTS_CRASH_TRACE_H

#include <stdint.h>

namespace crash_trace {

// The environment the recorder reads: the directory whose changes it
// records, the trace file it appends to, and the file whose writes are
// recorded as marks.
inline constexpr char kDirVariable[] = "CRASH_TRACE_DIR";
inline constexpr char kTraceVariable[] = "CRASH_TRACE_FILE";
inline constexpr char kMarkVariable[] = "CRASH_TRACE_MARKS";

enum Kind : uint8_t {
  kCreate = 1,    // name: a new file in the directory; ino
  kWrite = 2,     // ino, offset, data
  kTruncate = 3,  // ino, size
  kExtend = 4,    // ino, size: allocated up to it (fallocate), never shrinks
  kSync = 5,      // ino: fsync or fdatasync returned (the directory's own ino syncs its names)
  kRename = 6,    // name: old, NUL, new (both in the directory)
  kUnlink = 7,    // name
  kMark = 8,      // data: the workload's words
};

// Followed by name_len bytes of name, then data_len bytes of data.
struct RecordHeader {
  uint32_t length;  // of the whole record, header included
  uint8_t kind;
  uint8_t reserved[3];
  uint32_t pid;
  uint32_t name_len;
  uint64_t ino;
  int64_t offset;  // or size
  uint32_t data_len;
  uint32_t reserved2;
};
static_assert(sizeof(RecordHeader) == 40, "the record header is read back as written");

}  // namespace crash_trace

#endif  // MQLOCAL_TESTS_CRASH_TRACE_H
