/*
 * Gives tests a store of their own, queue helpers on top of the MQ calls, and ways to run other
 * programs and look at what they did. The fixture points the process environment at a fresh
 * directory. The store opened here is found through that environment, and spawned programs inherit
 * it, so parent and child work on the same queues. Both ways of running a program go through one
 * fork-and-exec helper: one leaves the child running for the test to talk to, the other collects
 * its output to the end. Counted runs add a preloaded shim to the environment and then parse the
 * report it leaves.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "receive_record.h"
#include "runtime/format_name.h"
#include "store/clock.h"
#include "store/express_dir.h"
#include "store/filename.h"
#include "store/names.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/write_locks.h"

extern char** environ;

namespace mqlocal_test {
namespace {

// The store's clock, in milliseconds.
long long NowMs() { return static_cast<long long>(mqlocal::NowNs() / 1000000u); }

// A failed expectation here does not stop the caller, and the result may be null, so callers
// assert on the pointer before using it.
std::unique_ptr<mqlocal::Store> OpenTestStore() {
  std::string dir, error;
  EXPECT_TRUE(mqlocal::ResolveStoreDirectory(&dir, &error)) << error;
  EXPECT_EQ(mqlocal::PrepareStoreDirectory(dir, &error), MQ_OK) << error;
  std::unique_ptr<mqlocal::Store> store;
  EXPECT_EQ(mqlocal::Store::Open(dir, &store, &error), MQ_OK) << error;
  return store;
}

// The environment and argument arrays are built before the fork: in a child forked from a process
// with several threads, only async-signal-safe calls are allowed until exec, and allocating memory
// is not one of them. argv[0] must be a path, since execve does not search PATH.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in_fd, int out_fd,
            int err_fd) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    size_t eq = s.find('=');
    env[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  // Applied after the inherited variables, so an extra entry replaces one of the same name, and a
  // later extra replaces an earlier one. Each entry must have the form NAME=value.
  for (const std::string& s : extra_env) {
    size_t eq = s.find('=');
    env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (auto& kv : env) env_strings.push_back(kv.first + "=" + kv.second);
  // These arrays point into env_strings and argv, which must stay unchanged until execve has run.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so they survive execve while the
    // O_CLOEXEC pipe ends close by themselves. Were the child to keep the write end of its own
    // input, it would never see end of file there.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    // With -1 the child shares the parent's standard error.
    if (err_fd >= 0) dup2(err_fd, 2);
    execve(args[0], args.data(), envp.data());
    // Reports a failed exec as 127, as shells do. _exit skips the exit handlers and the stdio
    // buffers copied from the parent, which would otherwise be run and flushed twice.
    _exit(127);
  }
  return pid;
}

// A pipe may take only part of the data, hence the loop. The close is what gives the reader its
// end of file.
void WriteAllAndClose(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  close(fd);
}

}  // namespace

void StoreTest::SetUp() {
  char tmpl[] = "/tmp/mqlocal-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  store_dir_ = std::string(tmpl) + "/store";
  setenv("MQLOCAL_STORE", store_dir_.c_str(), 1);
  // The express files of the test's store in a memory directory of its own,
  // removed with it.
  express_root_ = std::string(tmpl) + "/run";
  ASSERT_EQ(mkdir(express_root_.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", express_root_.c_str(), 1);
}

void StoreTest::TearDown() {
  std::error_code ec;
  // Removes the parent, which holds both the store and the express root. The error_code overload
  // keeps a failed removal from throwing.
  std::filesystem::remove_all(std::filesystem::path(store_dir_).parent_path(), ec);
}

// An ASSERT leaves only this function, so the calling test goes on after a failure. The store
// opened here is released on return.
void StoreTest::CreateQueue(const std::string& path) {
  mqlocal::QueueName name;
  ASSERT_EQ(mqlocal::ParseQueuePath(path, &name), MQ_OK) << path;
  auto store = OpenTestStore();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->CreateQueue(name, ""), MQ_OK) << path;
}

void StoreTest::DeleteQueue(const std::string& path) {
  mqlocal::QueueName name;
  ASSERT_EQ(mqlocal::ParseQueuePath(path, &name), MQ_OK) << path;
  auto store = OpenTestStore();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->DeleteQueue(name), MQ_OK) << path;
}

std::string ExpressFilePath(const std::string& store_dir, int64_t queue_id) {
  std::string dir, error;
  EXPECT_EQ(mqlocal::FindExpressDirectory(store_dir, &dir, &error), MQ_OK) << error;
  return dir.empty() ? dir : mqlocal::StoreFilePath(dir, mqlocal::QueueDatabaseName(queue_id).c_str());
}

std::u16string U16(const std::string& utf8) {
  std::u16string out;
  EXPECT_TRUE(mqlocal::Utf8ToUtf16(utf8, &out));
  return out;
}

std::u16string DirectName(const std::string& path) { return U16("DIRECT=OS:.\\" + path); }

QUEUEHANDLE OpenOrFail(const std::string& path, uint32_t access, uint32_t share) {
  QUEUEHANDLE q = nullptr;
  HRESULT hr = MQOpenQueue(DirectName(path).c_str(), access, share, &q);
  EXPECT_EQ(hr, MQ_OK) << std::hex << hr;
  return q;
}

// ids and vars run in parallel and n counts the filled entries. The optional label comes last, so
// without it the first three entries are simply passed with n = 3.
HRESULT SendBody(QUEUEHANDLE q, const std::string& body, const char16_t* label, uint8_t priority, uint8_t delivery) {
  MSGPROPID ids[4];
  MQPROPVARIANT vars[4] = {};
  uint32_t n = 0;
  ids[n] = PROPID_M_BODY;
  vars[n].vt = VT_VECTOR | VT_UI1;
  vars[n].caub.cElems = uint32_t(body.size());
  // Points at the caller's bytes without copying them; body outlives the send.
  vars[n].caub.pElems = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
  ++n;
  ids[n] = PROPID_M_PRIORITY;
  vars[n].vt = VT_UI1;
  vars[n].bVal = priority;
  ++n;
  ids[n] = PROPID_M_DELIVERY;
  vars[n].vt = VT_UI1;
  vars[n].bVal = delivery;
  ++n;
  if (label != nullptr) {
    ids[n] = PROPID_M_LABEL;
    vars[n].vt = VT_LPWSTR;
    vars[n].pwszVal = const_cast<char16_t*>(label);
    ++n;
  }
  MQMSGPROPS props = {n, ids, vars, nullptr};
  return MQSendMessage(q, &props, MQ_NO_TRANSACTION);
}

void SendTo(const std::string& path, const std::string& body, uint8_t priority) {
  QUEUEHANDLE q = OpenOrFail(path, MQ_SEND_ACCESS);
  EXPECT_EQ(SendBody(q, body, nullptr, priority), MQ_OK);
  EXPECT_EQ(MQCloseQueue(q), MQ_OK);
}

// Unless status is MQ_OK, the other fields carry no message and must not be read.
Received ReceiveOne(QUEUEHANDLE q, uint32_t timeout_ms, uint32_t action) {
  mqlocal::ReceiveRecord record;
  Received r;
  r.status = record.Receive(q, timeout_ms, action);
  if (r.status == MQ_OK) {
    r.body = record.body();
    r.label = record.label();
    r.priority = record.priority();
    r.delivery = record.delivery();
  }
  return r;
}

Received ReceiveFrom(const std::string& path, uint32_t timeout_ms) {
  QUEUEHANDLE q = OpenOrFail(path, MQ_RECEIVE_ACCESS);
  Received r = ReceiveOne(q, timeout_ms);
  EXPECT_EQ(MQCloseQueue(q), MQ_OK);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdin_data, bool capture_stderr) {
  int in[2], out[2], err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  if (capture_stderr && pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = Spawn(argv, {}, in[0], out[1], err[1]);
  // The parent drops its copies of the child's ends; while it held a write end open, reading the
  // output would never reach end of file.
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  WriteAllAndClose(in[1], stdin_data);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  // A status of 0 or more means Wait has already reaped the child, and its pid may by then belong
  // to another process.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Child::ReadMore(long long deadline_ms) {
  long long left = deadline_ms - NowMs();
  if (left <= 0) return false;
  pollfd p = {out_fd_, POLLIN, 0};
  // Nothing arriving still returns true; the caller loops, and the next call finds the deadline
  // passed.
  if (poll(&p, 1, int(left)) <= 0) return true;
  char buf[4096];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
  } else {
    buffer_.append(buf, size_t(n));
  }
  return true;
}

// Looks in the buffer before reading, so lines that came in together are returned one by one, even
// with a timeout of 0. Output "a\nb" gives "a", then false at end of output, with "b" left for
// ReadAll.
bool Child::ReadLine(std::string* line, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (eof_) return false;
    if (!ReadMore(deadline)) return false;
  }
}

std::string Child::ReadAll(int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  while (!eof_ && ReadMore(deadline)) {
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

void Child::Kill(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Child::Wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137. Keeping the status lets later calls return it
      // without waiting for a pid already reaped.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Captured error output is collected only here, so err() stays empty until Wait has seen the
      // child end.
      if (err_fd_ >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, size_t(n));
      }
      return status_;
    }
    if (NowMs() >= deadline) return -1;
    usleep(2000);
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_data,
                     const std::vector<std::string>& extra_env) {
  RunResult result{-1, "", ""};
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t pid = Spawn(argv, extra_env, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  WriteAllAndClose(in[1], stdin_data);
  // Both pipes are polled together, so a child that fills one while the other is quiet is not left
  // blocked.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  long long deadline = NowMs() + 60000;
  while (open_fds > 0 && NowMs() < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must reach read to be seen as
      // end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, size_t(n));
      }
    }
  }
  // A pipe still open here means the deadline passed; killing the child lets the waitpid below
  // return.
  for (auto& p : fds)
    if (p.fd >= 0) {
      kill(pid, SIGKILL);
      close(p.fd);
    }
  int st;
  waitpid(pid, &st, 0);
  result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

std::vector<std::string> CountingEnvironment(const std::string& report_file) {
  // An AddressSanitizer build wants its runtime first among the libraries.
  return {std::string("LD_PRELOAD=") + SYSCALL_COUNT_SHIM, "SYSCALL_COUNT_FILE=" + report_file,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

SyscallCounts ReadCounts(const std::string& report_file) {
  SyscallCounts counts;
  FILE* f = fopen(report_file.c_str(), "r");
  if (f == nullptr) return counts;
  long fsyncs, fdatasyncs, wakes, handlers, tries;
  // All five fields must parse, or the counts stay at -1; a partial report is not mistaken for
  // real numbers.
  if (fscanf(f, "fsync=%ld fdatasync=%ld futex_wake=%ld fork_handlers=%ld ofd_lock_tries=%ld", &fsyncs, &fdatasyncs,
             &wakes, &handlers, &tries) == 5) {
    counts.syncs = fsyncs + fdatasyncs;
    counts.futex_wakes = wakes;
    counts.ofd_lock_tries = tries;
  }
  fclose(f);
  return counts;
}

RunResult RunCounted(const std::vector<std::string>& argv, SyscallCounts* counts,
                     const std::vector<std::string>& extra_env) {
  char tmpl[] = "/tmp/mqlocal-counts-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  std::string report = tmpl;
  // Only the unique name is wanted. With the file gone, a run that leaves no report reads as -1.
  unlink(report.c_str());
  std::vector<std::string> env = CountingEnvironment(report);
  // Appended last, so the caller's entries win over the shim's settings of the same name.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  RunResult r = RunProgram(argv, "", env);
  *counts = ReadCounts(report);
  unlink(report.c_str());
  return r;
}

// The child reports one byte, 'y' or 'n', once its attempt is over, and the parent blocks until
// then. On success the caller owns the process and has to kill and reap it.
pid_t HoldQueueWriteLock(const std::string& dir, int64_t id) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    auto locks = mqlocal::WriteLocks::Open(dir, mqlocal::kWriteLockFile, &error);
    char held = locks && locks->Lock(id, 1000) == mqlocal::WriteLocks::Outcome::kHeld ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(3);
    // Staying in this scope keeps the lock object alive, and the lock with it.
    for (;;) pause();
  }
  char held = 0;
  bool ok = pid > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
  close(ready[0]);
  close(ready[1]);
  // A child that answered 'n' pauses forever too, so it is killed and reaped here.
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ok ? pid : -1;
}

}  // namespace mqlocal_test
