#include "store/tuning.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mqlocal {
namespace {

constexpr const char* kNames[] = {"write-batch", "lock-spin", "journal-writeback", "known-file"};
constexpr int kCount = int(sizeof kNames / sizeof kNames[0]);

// A bit per mechanism turned off, from the variable's comma-separated names.
unsigned ReadSwitchesOff() {
  const char* list = std::getenv("MQLOCAL_TUNING_OFF");
  unsigned off = 0;
  if (list == nullptr) return off;
  std::string names(list);
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    int i = 0;
    while (i < kCount && name != kNames[i]) ++i;
    if (i < kCount) {
      off |= 1u << i;
    } else if (!name.empty()) {
      std::fprintf(stderr, "mqlocal: MQLOCAL_TUNING_OFF names no mechanism \"%s\"\n", name.c_str());
    }
    start = end + 1;
  }
  return off;
}

}  // namespace

bool TuningOn(Tuning mechanism) {
  static const unsigned off = ReadSwitchesOff();
  return (off & (1u << int(mechanism))) == 0;
}

}  // namespace mqlocal
