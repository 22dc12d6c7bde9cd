// Shared fixture and helpers of the local runtime's tests.
#ifndef MQLOCAL_TESTS_TEST_SUPPORT_H
#define MQLOCAL_TESTS_TEST_SUPPORT_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqrt/mqrt.h"

namespace mqlocal_test {

// Gives each test a fresh store directory through MQLOCAL_STORE, and a
// fresh XDG_RUNTIME_DIR for its express messages, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Creates a queue (path such as "private$\\orders") in the test's store.
  void CreateQueue(const std::string& path);
  void DeleteQueue(const std::string& path);
  std::string store_dir_;
  std::string express_root_;  // XDG_RUNTIME_DIR
};

// The express file of the queue with this id in the store `store_dir`, in
// the store's memory directory; empty when the store has none.
std::string ExpressFilePath(const std::string& store_dir, int64_t queue_id);

// "DIRECT=OS:.\<path>" as UTF-16.
std::u16string DirectName(const std::string& path);
std::u16string U16(const std::string& utf8);

// Opens, asserting success; returns the handle.
QUEUEHANDLE OpenOrFail(const std::string& path, uint32_t access, uint32_t share = MQ_DENY_NONE);
// Sends a body (and a label unless null) with priority and delivery.
HRESULT SendBody(QUEUEHANDLE q, const std::string& body, const char16_t* label = nullptr,
                 uint8_t priority = MQ_DEFAULT_PRIORITY, uint8_t delivery = MQMSG_DELIVERY_EXPRESS);
// Open, send, close in one go.
void SendTo(const std::string& path, const std::string& body, uint8_t priority = MQ_DEFAULT_PRIORITY);

struct Received {
  HRESULT status;
  std::string body;
  std::u16string label;
  uint8_t priority;
  uint8_t delivery;
};
// Receives (or peeks) one message with generous buffers.
Received ReceiveOne(QUEUEHANDLE q, uint32_t timeout_ms, uint32_t action = MQ_ACTION_RECEIVE);
// Open, receive, close.
Received ReceiveFrom(const std::string& path, uint32_t timeout_ms);

// A child process with its standard output on a pipe; killed and reaped
// when destroyed if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stdin_data = "", bool capture_stderr = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Next line of output (without '\n'); false at end of output or after
  // timeout_ms.
  bool ReadLine(std::string* line, int timeout_ms);
  // Everything up to end of output, waiting at most timeout_ms.
  std::string ReadAll(int timeout_ms);
  void Kill(int sig = SIGKILL);
  // Exit status (or 128+signal); -1 if it did not end within timeout_ms.
  int Wait(int timeout_ms);
  const std::string& err() const { return err_; }

 private:
  // Reads what output is there into buffer_, waiting until deadline_ms at
  // most; false once the deadline has passed.
  bool ReadMore(long long deadline_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string buffer_;
  std::string err_;
  bool eof_ = false;
  int status_ = -1;
};

// Runs a program to its end; exit status, stdout and stderr.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                     const std::vector<std::string>& extra_env = {});

// The fsync, fdatasync, cross-process futex wake and lock calls a child made,
// counted by the preloaded shim; -1 each when it left no report.
struct SyscallCounts {
  long syncs = -1;  // fsync and fdatasync of regular files
  long futex_wakes = -1;
  long ofd_lock_tries = -1;  // fcntl F_OFD_SETLK calls that set a lock
};
// Runs a program to its end with the counting shim preloaded.
RunResult RunCounted(const std::vector<std::string>& argv, SyscallCounts* counts,
                     const std::vector<std::string>& extra_env = {});
// The environment that preloads the shim, reporting into `report_file`.
std::vector<std::string> CountingEnvironment(const std::string& report_file);
// Reads the report the shim left in `report_file`.
SyscallCounts ReadCounts(const std::string& report_file);

// Starts a process that holds queue `id`'s write lock (the store's own, in
// the writelocks file) until it is killed, and returns once it holds it:
// its pid, or -1 when it could not take the lock.
pid_t HoldQueueWriteLock(const std::string& dir, int64_t id);

}  // namespace mqlocal_test

#endif  // MQLOCAL_TESTS_TEST_SUPPORT_H
