// Format names as any caller may pass them to MQOpenQueue: arbitrary UTF-16
// units, terminated, or a full kMaxFormatNameUnits units with no terminator
// at all. A name the parser accepts must also be a queue path that
// mqlocal's own parser takes to the same queue.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "runtime/format_name.h"
#include "store/names.h"

using mqlocal::QueueName;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool unterminated = data[0] & 1;
  ++data;
  --size;

  // Exactly as many units as the name has, so that any read past its end
  // lands outside the allocation.
  size_t units = size / 2;
  if (unterminated) units = mqlocal::kMaxFormatNameUnits;
  std::vector<char16_t> name(unterminated ? units : units + 1, u'\\');
  for (size_t i = 0; i < units && 2 * i + 1 < size; ++i) {
    name[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
  }
  if (!unterminated) name[units] = 0;

  bool has_terminator = false;
  for (char16_t unit : name) has_terminator |= unit == 0;

  QueueName parsed;
  HRESULT hr = mqlocal::ParseFormatName(name.data(), &parsed);
  if (!has_terminator) {
    Check(hr == MQ_ERROR_ILLEGAL_FORMATNAME);
    return 0;
  }
  if (hr != MQ_OK) {
    Check(hr < 0);
    return 0;
  }
  Check(!parsed.key.empty() && !parsed.display.empty());
  Check(mqlocal::FoldCase(parsed.key) == parsed.key);
  QueueName again;
  Check(mqlocal::ParseQueuePath(parsed.display, &again) == MQ_OK);
  Check(again.key == parsed.key && again.display == parsed.display);
  return 0;
}
