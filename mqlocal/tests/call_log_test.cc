// The call log (MQLOCAL_LOG): where its lines go, how its file is opened,
// and that it is read once, when the runtime is loaded.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "runtime/call_log.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kName = "DIRECT=OS:.\\private$\\logged";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class CallLog : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue("private$\\logged");
    log_ = store_dir_ + "-call.log";
  }
  // One send through mqlocal, with MQLOCAL_LOG set to `setting`.
  RunResult Send(const std::string& setting) {
    return RunProgram({MQLOCAL_CLI, "send", kName, "--text", "hello"}, "", {"MQLOCAL_LOG=" + setting});
  }
  static int Lines(const std::string& text) {
    static const std::regex line("(^|\n)mqlocal\\[[0-9]+\\]: MQ[A-Za-z]+ [^\n]* -> MQ_[A-Z_]+ \\(0x[0-9A-F]{8}\\) in ");
    return int(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
  }
  std::string log_;
};

TEST_F(CallLog, OneLinePerCallOnStandardErrorOrAppendedToAPrivateFile) {
  RunResult r = Send("1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err), 3) << r.err;  // open, send, close
  EXPECT_NE(r.err.find("MQSendMessage handle 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(private$\\logged) delivery express body 5 bytes -> MQ_OK (0x00000000) in "), std::string::npos)
      << r.err;

  // A file is made 0600 whatever the umask, and each process appends to it.
  mode_t was = umask(0);
  r = Send(log_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Send(log_);
  umask(was);
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(lstat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = FileBytes(log_);
  EXPECT_EQ(Lines(text), 6) << text;
  EXPECT_EQ(text.back(), '\n');

  for (const char* off : {"", "0"}) {
    r = Send(off);
    EXPECT_EQ(r.err, "") << "MQLOCAL_LOG='" << off << "'";
  }
}

// The log changes no status: mqlocal, which names the status of every
// failure, says the same with it as without it, for each call that reaches
// the runtime (mqlocal refuses a bad or remote format name itself).
TEST_F(CallLog, ChangesNoStatus) {
  std::string refused = store_dir_ + "-refused";
  ASSERT_EQ(mkdir(refused.c_str(), 0700), 0);
  ASSERT_EQ(chmod(refused.c_str(), 0777), 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"receive", "DIRECT=OS:.\\private$\\missing"}, {}},
      {{"send", "DIRECT=OS:.\\private$\\missing", "--text", "x"}, {}},
      {{"send", kName, "--text", "x"}, {"MQLOCAL_STORE=" + refused}},
      {{"send", kName, "--text", "x"}, {}},
      {{"receive", kName, "--raw"}, {}},
      {{"receive", kName, "--timeout", "100"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MQLOCAL_CLI};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> logged_env = c.env;
    logged_env.push_back("MQLOCAL_LOG=1");
    RunResult quiet = RunProgram(argv, "", c.env);
    RunResult logged = RunProgram(argv, "", logged_env);
    std::string said = std::regex_replace(logged.err, std::regex("mqlocal\\[[0-9]+\\]: [^\n]*\n"), "");
    EXPECT_EQ(logged.exit_code, quiet.exit_code) << c.args[1];
    EXPECT_EQ(logged.out, quiet.out) << c.args[1];
    EXPECT_EQ(said, quiet.err) << c.args[1];
    EXPECT_GE(Lines(logged.err), 1) << c.args[1];
  }
  rmdir(refused.c_str());
}

// A file the log may not use is left as it is, and the lines go to
// standard error after a line that says why.
TEST_F(CallLog, AFileItMayNotUseIsLeftAloneAndSaysWhy) {
  std::string other = store_dir_ + "-other";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string says;
  } cases[] = {
      {"a symbolic link",
       [&] {
         WriteFile(other, "kept\n");
         ASSERT_EQ(symlink(other.c_str(), log_.c_str()), 0);
       },
       "it is a symbolic link, which is never followed"},
      {"a file others may read",
       [&] {
         WriteFile(log_, "kept\n");
         ASSERT_EQ(chmod(log_.c_str(), 0644), 0);
       },
       "others than its owner may use it; 'chmod 600 " + log_ + "'"},
      {"a directory", [&] { ASSERT_EQ(mkdir(log_.c_str(), 0700), 0); }, "it is not a regular file"},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(log_.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(log_.c_str());
    rmdir(log_.c_str());
    c.plant();
    RunResult r = Send(log_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("mqlocal: MQLOCAL_LOG: cannot log to " + log_ + ": " + c.says + "; logging here\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Lines(r.err), 3) << r.err;
  }
  EXPECT_EQ(FileBytes(other), "kept\n");
  unlink(log_.c_str());
  unlink(other.c_str());
}

// MQLOCAL_LOG is read as the runtime is loaded, never by a call: set
// afterwards, it logs nothing.
TEST_F(CallLog, ReadOnceWhenTheRuntimeIsLoaded) {
  if (getenv("MQLOCAL_LOG") != nullptr) GTEST_SKIP() << "MQLOCAL_LOG is set for the test process";
  EXPECT_EQ(mqlocal::call_log_fd, -1);
  setenv("MQLOCAL_LOG", "1", 1);
  std::string captured = store_dir_ + "-stderr";
  int saved = dup(STDERR_FILENO);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
  QUEUEHANDLE q = nullptr;
  HRESULT hr = MQOpenQueue(u"DIRECT=nowhere", MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q);
  QUEUEHANDLE sender = OpenOrFail("private$\\logged", MQ_SEND_ACCESS);
  EXPECT_EQ(SendBody(sender, "x"), MQ_OK);
  MQCloseQueue(sender);
  dup2(saved, STDERR_FILENO);
  close(saved);
  unsetenv("MQLOCAL_LOG");
  EXPECT_EQ(hr, MQ_ERROR_ILLEGAL_FORMATNAME);
  EXPECT_EQ(FileBytes(captured), "");
  unlink(captured.c_str());
}

}  // namespace
}  // namespace mqlocal_test
