// The store's tuning switches, for benchmarks only: MQLOCAL_TUNING_OFF, a
// comma-separated list of the names below, turns those mechanisms off in the
// process that reads it, each to its plain form, so that a benchmark can
// measure what a mechanism gains against its absence (bench/run-ab,
// DESIGN.md's tuning section). Every promise of the store holds with any of
// them off.
#ifndef MQLOCAL_STORE_TUNING_H
#define MQLOCAL_STORE_TUNING_H

#include <string>

namespace mqlocal {

enum class Tuning {
  kWriteBatch,  // "write-batch": else each write is its own transaction
  kLockSpin,    // "lock-spin": else a writer finding the lock held sleeps at once
  kKnownFile,   // "known-file": else each write reads the band's last key and the room
  kQuickRetry,  // "quick-retry": else a spinner tries the lock again only after an unlock
};

// Whether `mechanism` is on: true unless MQLOCAL_TUNING_OFF names it. The
// variable is read once per process, on the first call; a name it does not
// know is reported on standard error then, and turns nothing off.
bool TuningOn(Tuning mechanism);

// The mechanisms that `list` (MQLOCAL_TUNING_OFF's form; null: none) turns
// off, a bit (1 << Tuning) each; the names it holds that name none go to
// *unknown, comma-separated.
unsigned ParseTuningOff(const char* list, std::string* unknown);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_TUNING_H
