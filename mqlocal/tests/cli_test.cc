// The mqlocal tool, run as a process.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kPath = "private$\\cli";
const std::string kName = "DIRECT=OS:.\\private$\\cli";

class Cli : public StoreTest {
 protected:
  static RunResult Mq(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), MQLOCAL_CLI);
    return RunProgram(args, in);
  }
  static bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
};

TEST_F(Cli, CreateOnceThenExistsUnlessIfAbsent) {
  RunResult r = Mq({"create", kPath, "--label", "orders"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Mq({"create", "PRIVATE$\\CLI"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "MQ_ERROR_QUEUE_EXISTS (0xC00E0005)")) << r.err;
  EXPECT_TRUE(Contains(r.err, "--if-absent")) << r.err;
  r = Mq({"create", kPath, "--if-absent"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Mq({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "private$\\cli")) << r.out;
  EXPECT_TRUE(Contains(r.out, "orders")) << r.out;
}

struct ReceiveCase {
  std::vector<std::string> send;  // send options
  std::string stdin_body;
  std::vector<std::string> receive;  // receive options
  std::string out;                   // expected standard output, exactly
};

TEST_F(Cli, SendAndReceiveFormats) {
  ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
  std::string file = store_dir_ + "-body";
  {
    std::ofstream f(file, std::ios::binary);
    f.write("a\0b\n", 4);
  }
  const std::string header = "label: \nsize: ";
  const ReceiveCase cases[] = {
      {{"--text", "hello", "--label", "greeting"}, "", {},
       "label: greeting\nsize: 5\npriority: 3\ndelivery: express\nbody:\nhello"},
      {{"--text", "hi", "--priority", "6", "--recoverable"}, "", {"--hex"},
       "label: \nsize: 2\npriority: 6\ndelivery: recoverable\nbody:\n68 69\n"},
      {{"--utf16", "hé"}, "", {"--hex"}, "label: \nsize: 4\npriority: 3\ndelivery: express\nbody:\n68 00 e9 00\n"},
      {{"--file", file}, "", {"--raw"}, std::string("a\0b\n", 4)},
      {{}, "from stdin", {"--raw"}, "from stdin"},
      {{"--text", ""}, "", {"--hex"}, "label: \nsize: 0\npriority: 3\ndelivery: express\nbody:\n\n"},
      {{"--text", "x", "--label", "Grüße"}, "", {"--timeout", "1000"},
       "label: Grüße\nsize: 1\npriority: 3\ndelivery: express\nbody:\nx"},
  };
  for (const ReceiveCase& c : cases) {
    std::vector<std::string> send = {"send", kName};
    send.insert(send.end(), c.send.begin(), c.send.end());
    RunResult s = Mq(send, c.stdin_body);
    ASSERT_EQ(s.exit_code, 0) << s.err;
    std::vector<std::string> receive = {"receive", kName};
    receive.insert(receive.end(), c.receive.begin(), c.receive.end());
    RunResult r = Mq(receive);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  unlink(file.c_str());
}

TEST_F(Cli, PeekPurgeDeleteAndTimeouts) {
  ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
  ASSERT_EQ(Mq({"send", kName, "--text", "one"}).exit_code, 0);
  ASSERT_EQ(Mq({"send", kName, "--text", "two!"}).exit_code, 0);
  RunResult list = Mq({"list"});
  EXPECT_TRUE(Contains(list.out, "2            7")) << list.out;  // two messages, seven bytes

  EXPECT_EQ(Mq({"receive", kName, "--peek", "--raw"}).out, "one");
  EXPECT_EQ(Mq({"receive", kName, "--peek", "--raw"}).out, "one");
  RunResult purge = Mq({"purge", kPath});
  EXPECT_EQ(purge.exit_code, 0) << purge.err;
  EXPECT_TRUE(Contains(purge.out, "purged 2")) << purge.out;

  RunResult empty = Mq({"receive", kName, "--timeout", "200"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_TRUE(Contains(empty.err, "MQ_ERROR_IO_TIMEOUT (0xC00E001B)")) << empty.err;

  EXPECT_EQ(Mq({"delete", kPath}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string status;
  } gone[] = {
      {{"send", kName, "--text", "x"}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"receive", kName}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"delete", kPath}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"purge", kPath}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"send", "DIRECT=OS:faraway\\private$\\cli", "--text", "x"}, "MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE"},
      {{"send", ".\\private$\\cli", "--text", "x"}, "MQ_ERROR_ILLEGAL_FORMATNAME (0xC00E001E)"},
      {{"create", "private$\\a\\b"}, "MQ_ERROR_ILLEGAL_QUEUE_PATHNAME (0xC00E0014)"},
  };
  for (const Case& c : gone) {
    RunResult r = Mq(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_TRUE(Contains(r.err, c.status)) << r.err;
  }
}

TEST_F(Cli, UsageErrorsExitTwo) {
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"create"},
      {"create", "a", "b"},
      {"create", kPath, "--bogus"},
      {"send", kName, "--priority", "8", "--text", "x"},
      {"send", kName, "--priority", "high", "--text", "x"},
      {"send", kName, "--text", "x", "--file", "y"},
      {"send", kName, "--label"},
      {"receive"},
      {"receive", kName, "--timeout", "-5"},
      {"receive", kName, "--raw", "--hex"},
      {"list", "extra"},
  };
  for (const auto& args : cases) {
    RunResult r = Mq(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]) << " " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(Cli, EveryVerbHasHelp) {
  for (const char* verb : {"create", "delete", "list", "purge", "send", "receive"}) {
    RunResult r = Mq({verb, "--help"});
    EXPECT_EQ(r.exit_code, 0) << verb;
    EXPECT_TRUE(Contains(r.out, std::string("usage: mqlocal ") + verb)) << r.out;
  }
  RunResult r = Mq({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "mqlocal receive FORMATNAME")) << r.out;
}

TEST_F(Cli, UnusableStoreIsExplained) {
  std::string file = store_dir_ + "-file";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"send", kName, "--text", "x"}, {"receive", kName}}) {
    std::vector<std::string> argv = {MQLOCAL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv, "", {"MQLOCAL_STORE=" + file});
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_TRUE(Contains(r.err, "MQ_ERROR_SERVICE_NOT_AVAILABLE")) << r.err;
    EXPECT_TRUE(Contains(r.err, "is not a directory")) << r.err;
  }
  unlink(file.c_str());
}

}  // namespace
}  // namespace mqlocal_test
