/*
 * Parses a comma-separated list of names into a mask of switched-off mechanisms, kept for the life
 * of the process and tested on each query.
 */
#include "store/tuning.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mqlocal {
namespace {

// Must stay in the enumerators' order: a name's index here is its bit in the mask.
constexpr const char* kNames[] = {"write-batch", "lock-spin", "known-file", "quick-retry"};
constexpr int kCount = int(sizeof kNames / sizeof kNames[0]);

}  // namespace

unsigned ParseTuningOff(const char* list, std::string* unknown) {
  unsigned off = 0;
  unknown->clear();
  if (list == nullptr) return off;
  const std::string names(list);
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; "lock-spin,,x" gives off = 2 and
  // *unknown = "x".
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    int i = 0;
    while (i < kCount && name != kNames[i]) ++i;
    if (i < kCount) {
      off |= 1u << i;
    } else if (!name.empty()) {
      *unknown += (unknown->empty() ? "" : ",") + name;
    }
    start = end + 1;
  }
  return off;
}

bool TuningOn(Tuning mechanism) {
  // Initialised once, even when threads race to the first call.
  static const unsigned off = [] {
    std::string unknown;
    const unsigned parsed = ParseTuningOff(std::getenv("MQLOCAL_TUNING_OFF"), &unknown);
    if (!unknown.empty()) std::fprintf(stderr, "mqlocal: MQLOCAL_TUNING_OFF names no mechanism: %s\n", unknown.c_str());
    return parsed;
  }();
  return (off & (1u << int(mechanism))) == 0;
}

}  // namespace mqlocal
