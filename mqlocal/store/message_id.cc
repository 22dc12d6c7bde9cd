/*
 * Joins a 16-byte prefix, drawn at the first call, with an atomic counter whose first value is 1,
 * so that ids made by different threads of one process differ.
 */
#include "store/message_id.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace mqlocal {
namespace {

uint8_t g_id_prefix[16];
std::atomic<uint32_t> g_id_counter{0};

void DrawIdPrefix() {
  // GRND_NONBLOCK makes the call fail rather than wait for an unready entropy pool; the clock and
  // pid fill the prefix then.
  if (getrandom(g_id_prefix, sizeof g_id_prefix, GRND_NONBLOCK) != ssize_t(sizeof g_id_prefix)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    pid_t pid = getpid();
    std::memcpy(g_id_prefix, &ts, sizeof ts < 12 ? sizeof ts : 12);
    std::memcpy(g_id_prefix + 12, &pid, sizeof pid);
  }
}

}  // namespace

void NewMessageId(uint8_t out[PROPID_M_MSGID_SIZE]) {
  static std::once_flag once;
  std::call_once(once, DrawIdPrefix);
  uint32_t n = g_id_counter.fetch_add(1) + 1;
  std::memcpy(out, g_id_prefix, 16);
  std::memcpy(out + 16, &n, 4);
}

void RedrawMessageIdsInChild() { DrawIdPrefix(); }

}  // namespace mqlocal
