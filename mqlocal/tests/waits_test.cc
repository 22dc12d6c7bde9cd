// Waits are bounded by what the caller asked, and cost nothing once no one
// waits: the store's write lock held by another process, a store made anew
// under a blocked receiver, a receiver killed in its sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

using namespace std::chrono_literals;

const std::string kQueue = "private$\\waits";
const std::string kFormatName = "DIRECT=OS:.\\private$\\waits";
constexpr int kGenerousMs = 30000;

class Waits : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
};

// A sleeping receiver is woken by a send's futex call; once it has been
// killed, sends make that call no more.
TEST_F(Waits, SendsWakeLiveReceiversAndNoKilledOne) {
  SyscallCounts counts;
  {
    Child receiver({MQRT_TEST_HELPER, "receive-one", kFormatName, "4294967295"});
    std::string line;
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
    std::this_thread::sleep_for(300ms);  // asleep in its receive
    RunResult sent = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "1", "express"}, &counts);
    ASSERT_EQ(sent.exit_code, 0) << sent.out;
    EXPECT_GE(counts.futex_wakes, 1) << "no wake-up call for a sleeping receiver";
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs));
    EXPECT_EQ(line, "message 0");
  }
  {
    Child receiver({MQRT_TEST_HELPER, "receive-one", kFormatName, "4294967295"});
    std::string line;
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
    std::this_thread::sleep_for(300ms);
    receiver.Kill(SIGKILL);
    ASSERT_EQ(receiver.Wait(kGenerousMs), 128 + SIGKILL);
  }
  std::this_thread::sleep_for(500ms);  // longer than any sleep of the runtime's
  RunResult sent = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "5", "express"}, &counts);
  ASSERT_EQ(sent.exit_code, 0) << sent.out;
  EXPECT_EQ(counts.futex_wakes, 0) << "wake-up calls for a receiver that was killed";
}

}  // namespace
}  // namespace mqlocal_test
