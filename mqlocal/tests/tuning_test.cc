// The tuning switches' list (MQLOCAL_TUNING_OFF): each name turns its own
// mechanism off, and a name that is not one turns nothing off and is told,
// so that a benchmark's typo is not taken for a measured absence.
#include "store/tuning.h"

#include <string>

#include <gtest/gtest.h>

namespace mqlocal_test {
namespace {

using mqlocal::Tuning;

unsigned Bit(Tuning t) { return 1u << int(t); }

TEST(TuningSwitches, ParseTheList) {
  struct Case {
    const char* list;
    unsigned off;
    const char* unknown;
  } cases[] = {
      {nullptr, 0, ""},
      {"", 0, ""},
      {"write-batch", Bit(Tuning::kWriteBatch), ""},
      {"lock-spin", Bit(Tuning::kLockSpin), ""},
      {"known-file", Bit(Tuning::kKnownFile), ""},
      {"quick-retry", Bit(Tuning::kQuickRetry), ""},
      {"known-file,write-batch", Bit(Tuning::kKnownFile) | Bit(Tuning::kWriteBatch), ""},
      {"lock-spin,,known-file,", Bit(Tuning::kLockSpin) | Bit(Tuning::kKnownFile), ""},
      {"journal-writeback", 0, "journal-writeback"},  // a mechanism no more
      {"write-batches,lock-spin,Known-File", Bit(Tuning::kLockSpin), "write-batches,Known-File"},
      {" lock-spin", 0, " lock-spin"},
  };
  for (const Case& c : cases) {
    std::string unknown = "left from before";
    EXPECT_EQ(mqlocal::ParseTuningOff(c.list, &unknown), c.off) << (c.list ? c.list : "(null)");
    EXPECT_EQ(unknown, c.unknown) << (c.list ? c.list : "(null)");
  }
}

}  // namespace
}  // namespace mqlocal_test
