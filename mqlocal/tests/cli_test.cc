// The mqlocal tool, run as a process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

// Both constants name one queue, kPath by its path and kName by its direct format name, so a test
// may create with the one and send with the other.
const std::string kPath = "private$\\cli";
const std::string kName = "DIRECT=OS:.\\private$\\cli";

// Each step of a test is a process of its own, so what one command leaves for the next passes
// through the store under store_dir_, and the order of the calls matters: a queue is created
// before it is sent to, and a message sent before it is received.
class Cli : public StoreTest {
 protected:
  // The program's path goes in front as argv[0]. The vector is taken by value, so the insertion
  // leaves the caller's list as it was, and a table row can be used again in a failure message
  // after the run.
  static RunResult Mq(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), MQLOCAL_CLI);
    return RunProgram(args, in);
  }
  static bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
};

TEST_F(Cli, CreateOnceThenExistsUnlessIfAbsent) {
  RunResult r = Mq({"create", kPath, "--label", "orders"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "created private$\\cli\n");
  // Only the case differs from the queue just made, so this collision also shows that paths are
  // compared without regard to case.
  r = Mq({"create", "PRIVATE$\\CLI"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "MQ_ERROR_QUEUE_EXISTS (0xC00E0005)")) << r.err;
  EXPECT_TRUE(Contains(r.err, "--if-absent")) << r.err;
  // The same collision ends in 0 with this option. The label "orders" that the list below must
  // still show proves that the existing queue was not replaced by one without a label.
  r = Mq({"create", kPath, "--if-absent"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "private$\\cli exists already; left as it was\n");
  r = Mq({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "private$\\cli")) << r.out;
  EXPECT_TRUE(Contains(r.out, "orders")) << r.out;
}

// list --raw is one line per queue of tab-separated fields, whatever the path
// or label holds: columns of digits, tabs, line ends, backslashes.
TEST_F(Cli, RawListEscapesWhatWouldSplitItsFields) {
  EXPECT_EQ(Mq({"list", "--raw"}).out, "") << "no store yet, no queue";
  // The label holds a real line end, a real tab and a final backslash. Unescaped, the first would
  // split the row in two, the second would add a field, and the third would be mistaken for the
  // start of an escape.
  ASSERT_EQ(Mq({"create", "private$\\a 5 6", "--label", "two\nlines\tand a \\"}).exit_code, 0);
  ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
  ASSERT_EQ(Mq({"send", "DIRECT=OS:.\\private$\\a 5 6", "--text", "abc"}).exit_code, 0);
  RunResult r = Mq({"list", "--raw"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The fields are path, messages, bytes and label. The one message "abc" gives 1 and 3; the
  // path's single backslash is written doubled, while its spaces stay, since only tabs separate
  // fields. The queue without a label still ends in a tab, so its row keeps four fields.
  EXPECT_EQ(r.out,
            "private$\\\\a 5 6\t1\t3\ttwo\\nlines\\tand a \\\\\n"
            "private$\\\\cli\t0\t0\t\n");
  EXPECT_TRUE(Contains(Mq({"list", "--help"}).out, "--raw")) << "the help names it";
}

// MQLOCAL_PARENT_DEATH_SIGNAL names the parent that mqlocal must not
// outlive; one that is no longer its parent has ended already, and mqlocal
// ends as it would have when it did. Without a pid there is nothing to ask.
TEST_F(Cli, EndsAtOnceWhenTheParentItNamesIsGone) {
  struct Case {
    std::string parent;
    // A process that a signal ended is reported by shells as 128 plus the signal's number; with
    // SIGTERM, 15, that makes 143.
    int exit_code;
  } cases[] = {
      {std::to_string(getpid()), 0},
      {"1", 128 + SIGTERM},
      {"", 0},
      {"not a pid", 0},
  };
  for (const Case& c : cases) {
    // This process is the parent in the first row, so the command runs to its end. Pid 1 is not,
    // which stands for a parent that has gone. The list succeeds without a store, so the exit code
    // depends on the variable alone.
    RunResult r = RunProgram({MQLOCAL_CLI, "list", "--raw"}, "", {"MQLOCAL_PARENT_DEATH_SIGNAL=" + c.parent});
    EXPECT_EQ(r.exit_code, c.exit_code) << "'" << c.parent << "': " << r.err;
  }
}

// A row is one send followed by one receive on the same queue; the output is compared whole, so
// header lines, their order and the final line end all count.
struct ReceiveCase {
  std::vector<std::string> send;  // send options
  std::string stdin_body;
  std::vector<std::string> receive;  // receive options
  std::string out;                   // expected standard output, exactly
};

TEST_F(Cli, SendAndReceiveFormats) {
  ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
  // The body file lies beside the store directory, not in it, so the store holds nothing but its
  // own files.
  std::string file = store_dir_ + "-body";
  {
    std::ofstream f(file, std::ios::binary);
    // The length is given because the body has a NUL as its second byte; taken as a C string it
    // would end after the "a".
    f.write("a\0b\n", 4);
  }
  const std::string header = "label: \nsize: ";
  // Without --text or --file the body comes from standard input. A message sent without options is
  // express with priority 3. With --utf16, "hé" becomes two little-endian units, 68 00 and e9 00,
  // so its size is 4 although it has two characters.
  const ReceiveCase cases[] = {
      {{"--text", "hello", "--label", "greeting"},
       "",
       {},
       "label: greeting\nsize: 5\npriority: 3\ndelivery: express\nbody:\nhello\n"},
      {{"--text", "hi", "--priority", "6", "--recoverable"},
       "",
       {"--hex"},
       "label: \nsize: 2\npriority: 6\ndelivery: recoverable\nbody:\n68 69\n"},
      {{"--utf16", "hé"}, "", {"--hex"}, "label: \nsize: 4\npriority: 3\ndelivery: express\nbody:\n68 00 e9 00\n"},
      {{"--file", file}, "", {"--raw"}, std::string("a\0b\n", 4)},
      {{}, "from stdin", {"--raw"}, "from stdin"},
      {{"--text", ""}, "", {"--hex"}, "label: \nsize: 0\npriority: 3\ndelivery: express\nbody:\n\n"},
      {{"--text", "x", "--label", "Grüße"},
       "",
       {"--timeout", "1000"},
       "label: Grüße\nsize: 1\npriority: 3\ndelivery: express\nbody:\nx\n"},
      // Text output always ends in one line end; a body that has its own gets no second.
      {{"--text", "line\n"}, "", {}, "label: \nsize: 5\npriority: 3\ndelivery: express\nbody:\nline\n"},
      {{"--text", ""}, "", {}, "label: \nsize: 0\npriority: 3\ndelivery: express\nbody:\n\n"},
      {{"--text", "no end"}, "", {"--raw"}, "no end"},
  };
  // Each receive takes away the message its row has sent, so the queue is empty again before the
  // next row, and the row with priority 6 cannot overtake another.
  for (const ReceiveCase& c : cases) {
    std::vector<std::string> send = {"send", kName};
    send.insert(send.end(), c.send.begin(), c.send.end());
    RunResult s = Mq(send, c.stdin_body);
    // A failed send ends the test here, since the receive that follows would have no message of
    // its own to compare.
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
  // The two numbers are pinned together with the padding between them: BYTES ends 13 places after
  // MESSAGES, which leaves 12 spaces before a one-digit sum. Changing the column widths changes
  // this string too.
  EXPECT_TRUE(Contains(list.out, "2            7")) << list.out;  // two messages, seven bytes

  // The second peek must give the same body as the first: a peek leaves the message at the head of
  // the queue. The purge below then still counts both messages.
  EXPECT_EQ(Mq({"receive", kName, "--peek", "--raw"}).out, "one");
  EXPECT_EQ(Mq({"receive", kName, "--peek", "--raw"}).out, "one");
  RunResult purge = Mq({"purge", kPath});
  EXPECT_EQ(purge.exit_code, 0) << purge.err;
  EXPECT_TRUE(Contains(purge.out, "purged 2")) << purge.out;

  // The queue still exists but is empty, so the receive must end with the timeout status and not
  // with the one for a missing queue, which the table below expects after the delete.
  RunResult empty = Mq({"receive", kName, "--timeout", "200"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_TRUE(Contains(empty.err, "MQ_ERROR_IO_TIMEOUT (0xC00E001B)")) << empty.err;

  EXPECT_EQ(Mq({"delete", kPath}).exit_code, 0);
  // The first rows fail because the queue has been deleted. The later ones fail by the name alone:
  // another computer, or a further backslash, which is reported with one status in a format name
  // and with another in a path.
  struct Case {
    std::vector<std::string> args;
    std::string status;
  } gone[] = {
      {{"send", kName, "--text", "x"}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"receive", kName}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"delete", kPath}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"purge", kPath}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},
      {{"send", "DIRECT=OS:faraway\\private$\\cli", "--text", "x"}, "MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE"},
      {{"send", ".\\private$\\cli", "--text", "x"}, "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"},  // a path
      {{"send", "DIRECT=OS:.\\private$\\a\\b", "--text", "x"}, "MQ_ERROR_ILLEGAL_FORMATNAME (0xC00E001E)"},
      {{"create", "private$\\a\\b"}, "MQ_ERROR_ILLEGAL_QUEUE_PATHNAME (0xC00E0014)"},
  };
  for (const Case& c : gone) {
    RunResult r = Mq(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_TRUE(Contains(r.err, c.status)) << r.err;
  }
}

TEST_F(Cli, UsageErrorsExitTwo) {
  // Exit code 2 is for a command line that cannot be carried out as written, 1 for an operation
  // that failed. Priority 8 is one above the highest that MSMQ knows, 7; other rows lack a value
  // or an argument, or combine options that exclude each other.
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
    // No queue is created in this test, so a send that got past its arguments would end in 1 for
    // the missing queue. Only a refusal of the arguments themselves gives 2.
    RunResult r = Mq(args);
    // The first row is empty and has no args[0] to print.
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]) << " " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

// An option given twice is refused, flags as well as options with a value;
// "--" ends the options, so that a queue named like one can be given.
TEST_F(Cli, OptionsGivenTwiceAreRefusedAndDoubleDashEndsThem) {
  // In each row the repeated option must come last, because the expected message is built from
  // args.back(): the first row has to give "mqlocal create: give --if-absent once".
  const std::vector<std::string> twice[] = {
      {"create", kPath, "--if-absent", "--if-absent"}, {"create", kPath, "--quiet", "--label", "a", "--quiet"},
      {"delete", kPath, "--quiet", "--quiet"},         {"send", kName, "--recoverable", "--text", "x", "--recoverable"},
      {"receive", kName, "--peek", "--peek"},          {"receive", kName, "--raw", "--raw"},
  };
  for (const auto& args : twice) {
    RunResult r = Mq(args);
    EXPECT_EQ(r.exit_code, 2) << args[0] << " " << r.err;
    EXPECT_TRUE(Contains(r.err, "mqlocal " + args[0] + ": give " + args.back() + " once\n")) << r.err;
  }
  // The --quiet before the "--" still counts as an option and keeps standard output empty; the
  // --odd after it is taken as a path.
  RunResult r = Mq({"create", "--quiet", "--", "--odd"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = Mq({"send", "--text", "after", "--", "DIRECT=OS:.\\--odd"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The queue is given here by its bare path, which needs the "--", while the send named it by a
  // format name; both must reach the same message.
  r = Mq({"receive", "--raw", "--", "--odd"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "after");
  // Without the "--" the name is read as an option and refused. The delete after it succeeds,
  // which shows that the refused one left the queue in place.
  r = Mq({"delete", "--odd"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.err, "unknown option --odd")) << r.err;
  r = Mq({"delete", "--", "--odd"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted --odd\n");
}

// Every verb that names a queue takes its path or a direct format name of
// this computer alike.
TEST_F(Cli, AQueueIsNamedByItsPathOrItsFormatName) {
  // The steps share their queues and depend on their order, so a step put in or taken out changes
  // what later ones print.
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"create", kName}, "created private$\\cli\n"},
      {{"create", "DIRECT=TCP:127.0.0.1\\Public", "--quiet"}, ""},
      {{"send", kPath, "--text", "by path"}, ""},
      {{"send", "localhost\\private$\\cli", "--text", "by computer and path"}, ""},
      {{"send", "public", "--text", "to the public queue"}, ""},
      {{"receive", kPath, "--raw"}, "by path"},
      {{"receive", ".\\PRIVATE$\\CLI", "--raw", "--peek"}, "by computer and path"},
      {{"purge", kName}, "purged 1 messages from private$\\cli\n"},
      {{"receive", "DIRECT=OS:.\\public", "--raw"}, "to the public queue"},
      {{"delete", kName}, "deleted private$\\cli\n"},
      {{"delete", "DIRECT=OS:localhost\\public"}, "deleted public\n"},
  };
  // Two messages go to private$\cli. The receive by path takes the first, the peek shows the
  // second and leaves it, and so the purge reports 1. The other queue is created as Public and
  // found as public.
  for (const Step& step : steps) {
    RunResult r = Mq(step.args);
    EXPECT_EQ(r.exit_code, 0) << step.args[0] << " " << step.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << step.args[0] << " " << step.args[1];
  }
  // Creating a queue on another computer is refused as well, and the message repeats the format
  // name as it was given.
  RunResult r = Mq({"create", "DIRECT=OS:faraway\\private$\\cli"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "format name 'DIRECT=OS:faraway\\private$\\cli': MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE"))
      << r.err;
}

// What is left of a path or a format name once a shell has taken its
// backslashes or its $NAME is refused with the quoting that keeps them, and
// nothing is made.
TEST_F(Cli, WhatTheShellTookApartIsRefusedWithAHintAboutQuoting) {
  // The comments in the table show what was typed; args holds what the shell would pass on. The
  // text in says need only occur somewhere in standard error.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  } cases[] = {
      // create private$\orders, unquoted
      {{"create", "private$orders"}, 2, "quote the path with single quotes: 'private$\\orders'"},
      // create "private$myQueue", double-quoted
      {{"create", "private"}, 2, "quote the path with single quotes: 'private$\\NAME'"},
      {{"create", "Private$MyQueue"}, 2, "the public queue name 'Private$MyQueue' looks like a private queue's path"},
      {{"delete", "private$orders"}, 2, "'private$\\orders'"},
      {{"purge", "localhost\\private$orders"}, 2, "'private$\\orders'"},
      // send "DIRECT=OS:.\private$myQueue", double-quoted
      {{"send", "DIRECT=OS:.\\private", "--text", "x"}, 2, "quote the path with single quotes"},
      // receive DIRECT=OS:.\private$\orders, unquoted
      {{"receive", "DIRECT=OS:.private$orders"},
       1,
       "MQ_ERROR_ILLEGAL_FORMATNAME (0xC00E001E): a format name holds backslashes (DIRECT=OS:.\\private$\\NAME), "
       "which an unquoted shell word loses; quote it with single quotes"},
  };
  for (const Case& c : cases) {
    RunResult r = Mq(c.args);
    // Most of these remains could still be read as a public queue's name, and are refused as usage
    // errors with 2. The last has no backslash left after the computer, so it is no format name at
    // all and ends in 1 with the status for that.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
  }
  RunResult list = Mq({"list"});
  // The whole output is compared, not searched: the heading without a row under it proves that
  // none of the refused commands made a queue.
  EXPECT_EQ(list.out, "QUEUE                                      MESSAGES        BYTES  LABEL\n");
}

// list, receive, peek and check only read: with no store yet they say so
// and make neither the store nor any directory above it, HOME included.
TEST_F(Cli, ReadOnlyVerbsMakeNoStoreNorHome) {
  std::string home = store_dir_ + "-home";
  // With these settings the store's place follows from HOME, as the expected messages show:
  // .local/share/mqlocal below it. Nothing creates that home beforehand.
  const std::vector<std::string> unset = {"MQLOCAL_STORE=", "XDG_DATA_HOME=", "HOME=" + home};
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  } cases[] = {
      {{"list"}, 0, "QUEUE                                      MESSAGES        BYTES  LABEL\n"},
      {{"receive", kName}, 1, "(no store in " + home + "/.local/share/mqlocal yet): MQ_ERROR_QUEUE_NOT_FOUND"},
      {{"receive", kName, "--peek", "--timeout", "100"}, 1, "MQ_ERROR_QUEUE_NOT_FOUND"},
      {{"check"}, 1, "there is no store in " + home + "/.local/share/mqlocal (the directory does not exist)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MQLOCAL_CLI};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, "", unset);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.err;
    // The heading of an empty list and the errors do not go to the same stream, so both are
    // searched together.
    EXPECT_TRUE(Contains(r.out + r.err, c.says)) << r.out << r.err;
    struct stat st;
    // This is asked after each verb so that a failure names the one that made something. If home
    // itself is missing, no directory below it can have been made either.
    EXPECT_NE(lstat(home.c_str(), &st), 0) << c.args[0] << " made " << home;
  }
  // A store directory with no store in it yet stays empty.
  ASSERT_EQ(mkdir(store_dir_.c_str(), 0700), 0);
  // The first element spells out its type so that the list's element type can be deduced; the
  // others convert from their braces.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"receive", kName}, {"check"}}) {
    // The result is left aside, because only what the verb does to the directory counts here.
    Mq(args);
    EXPECT_TRUE(std::filesystem::is_empty(store_dir_)) << args[0];
  }
}

TEST_F(Cli, EveryVerbHasHelp) {
  for (const char* verb : {"create", "delete", "list", "purge", "send", "receive"}) {
    // Help comes before the check for required arguments: "create" alone ends in 2, but "create
    // --help" ends in 0 and writes to standard output.
    RunResult r = Mq({verb, "--help"});
    EXPECT_EQ(r.exit_code, 0) << verb;
    EXPECT_TRUE(Contains(r.out, std::string("usage: mqlocal ") + verb)) << r.out;
  }
  RunResult r = Mq({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "mqlocal receive FORMATNAME")) << r.out;
}

TEST_F(Cli, UnusableStoreIsExplained) {
  // A regular file stands where the store directory should be. It only has to exist, so it is
  // closed again empty.
  std::string file = store_dir_ + "-file";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"send", kName, "--text", "x"}, {"receive", kName}}) {
    std::vector<std::string> argv = {MQLOCAL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    // The general status alone would not help a user, so the cause must stand beside it. The
    // variable points at the file for this run, which is why Mq, which passes no environment, is
    // not used.
    RunResult r = RunProgram(argv, "", {"MQLOCAL_STORE=" + file});
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_TRUE(Contains(r.err, "MQ_ERROR_SERVICE_NOT_AVAILABLE")) << r.err;
    EXPECT_TRUE(Contains(r.err, "is not a directory")) << r.err;
  }
  unlink(file.c_str());
}

TEST_F(Cli, CheckChangesNothing) {
  ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
  // Each mqlocal ends without closing its connection: the commits stay in the WAL.
  for (const char* body : {"one", "two", "three"}) ASSERT_EQ(Mq({"send", kName, "--text", body}).exit_code, 0);
  // The messages are in the queue's file, beside the catalog.
  const std::string db = store_dir_ + "/queue-1.db", wal = db + "-wal", catalog = store_dir_ + "/store.db";
  // The files are read after the last send and before the check, so any difference found later
  // comes from the check itself.
  std::string db_before = FileBytes(db), wal_before = FileBytes(wal), catalog_before = FileBytes(catalog);
  // With an empty WAL the comparison below would show little. It must hold commits that a
  // checkpoint could move into the database file.
  ASSERT_FALSE(wal_before.empty());
  RunResult r = Mq({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is sound: 1 queues, 3 messages"), std::string::npos) << r.out;
  // SQLite may checkpoint when the last connection to a database closes, which would change this
  // file even if no message was touched. The bytes are compared inside EXPECT_TRUE so that a
  // failure does not print whole binary files.
  EXPECT_TRUE(FileBytes(db) == db_before) << "check wrote to the queue file";
  EXPECT_TRUE(FileBytes(catalog) == catalog_before) << "check wrote to store.db";
  EXPECT_TRUE(FileBytes(wal) == wal_before) << "check wrote to the WAL";
}

// Runs a program with standard output and error on a terminal of its own
// (a pseudo-terminal); what it wrote there, and its exit status.
RunResult RunOnTerminal(const std::vector<std::string>& argv) {
  // The exit code stays -1 when no terminal can be opened or the program does not exit by itself,
  // which no expected code equals. Both output streams arrive in out, mixed as on a screen, and
  // err stays empty.
  RunResult result{-1, "", ""};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  std::vector<char*> args;
  // The pointers refer into the caller's strings, so the loop must take each by reference; a copy
  // would be gone before execv. The cast is needed because execv takes non-const pointers, and the
  // null pointer added below ends its list.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Standard input is not the terminal, so a program that reads it meets the end at once instead
    // of waiting for keys.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    execv(args[0], args.data());
    // Reached only when execv fails; 127 is the shell's code for a command that could not be run.
    // _exit leaves out the exit handlers and stream buffers copied from the test process, which
    // would otherwise run and be written twice.
    _exit(127);
  }
  // The parent must give up its copy of the slave. While any copy is open the terminal counts as
  // in use, and the read below would not end when the program does.
  close(slave);
  char buf[4096];
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    // The limit of 30 seconds holds for each wait for output, not for the whole run; a timeout or
    // an error ends the reading.
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    result.out.append(buf, size_t(n));
  }
  close(master);
  int status = 0;
  // WEXITSTATUS has a meaning only after a normal exit, so an end by signal leaves the -1 in
  // place.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// What mqlocal says in each situation that a new user meets: the store
// damaged, foreign, planted or not this user's, and arguments out of
// bounds. Each must name what is really wrong, never a misleading cause.
TEST_F(Cli, SaysWhatIsReallyWrong) {
  auto file = [this](const std::string& name) { return store_dir_ + "/" + name; };
  // mkdir takes the umask off the mode it is given: with a umask of 022, 0777 would become 0755.
  // The chmod afterwards sets exactly the mode that the row wants to see reported.
  auto directory = [this](mode_t mode) {
    ASSERT_EQ(mkdir(store_dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(store_dir_.c_str(), mode), 0);
  };
  // A sound store with one queue and one message, so there is a queue-1.db beside store.db.
  // Several functions below start from it and then spoil a single thing.
  auto store = [&] {
    ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
    ASSERT_EQ(Mq({"send", kName, "--text", "x"}).exit_code, 0);
  };
  // Only the root page of the messages table is overwritten, with 0xFF, so the damage lies in the
  // queue's file while the catalog remains readable.
  auto damaged = [&] {
    store();
    OverwritePage(file("queue-1.db"), RootPage(file("queue-1.db"), "messages"), 0xFF);
  };
  // The number is changed after a store has been made in the usual way, so everything else in it
  // fits and the version is the only reason to refuse.
  auto schema_version = [&](int version) {
    store();
    QueryDatabase(file("store.db"), "PRAGMA user_version=" + std::to_string(version));
  };
  auto utf16_body = [&] {
    ASSERT_EQ(Mq({"create", kPath}).exit_code, 0);
    ASSERT_EQ(Mq({"send", kName, "--utf16", "h\xc3\xa9llo"}).exit_code, 0);
  };
  // The file is opened without O_EXCL or O_TRUNC: one that exists already keeps its content and
  // only changes its mode. As with the directory, fchmod sets the mode free of the umask.
  auto plant_file = [&](const std::string& name, mode_t mode) {
    int fd = open(file(name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  };
  // The target is a real file with mode 0600, so neither a dangling link nor its mode can be the
  // reason for the refusal. The name is unlinked first because symlink fails on one that exists;
  // when there was none, that failure does not matter.
  auto link_to_elsewhere = [&](const std::string& name) {
    std::string elsewhere = store_dir_ + "-elsewhere";
    int fd = open(elsewhere.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(file(name).c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), file(name).c_str()), 0);
  };
  const std::string send_x[] = {"send", kName, "--text", "x"};
  const std::vector<std::string> send(std::begin(send_x), std::end(send_x));

  struct Situation {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> args;
    // A text that holds NUL bytes needs its length: for the UTF-16 body written to a pipe, 6 bytes
    // of "body:" with its line end and 5 units of 2 bytes make 16.
    std::string says;   // in what it writes, standard output or error
    // An empty string means that nothing is excluded. The runs of 200 letters make sure that an
    // overlong name or label is not repeated at length, and a status followed directly by a line
    // end stands for one given without its cause.
    std::string never;  // misleading words it must not write
    int exit_code;
    std::vector<std::string> env = {};
    // On a terminal the UTF-16 body is shown as readable text, and the terminal driver turns each
    // line end into "\r\n", which the expected text has to contain.
    bool on_terminal = false;
    bool needs_root = false;  // to give a file to another user
  };
  // The functions run one by one in the loop below, not while the table is built. In the row with
  // the long format name, the part up to the last backslash has 21 bytes, which with 102400
  // letters gives the 102421 reported.
  const Situation situations[] = {
      {"a damaged store", damaged, {"list"}, "queue-1.db is damaged", "this user can write", 1},
      {"a receive on a damaged store",
       damaged,
       {"receive", kName, "--timeout", "3000"},
       "queue-1.db is damaged",
       "disk space",
       1},
      {"check on a damaged store", damaged, {"check"}, "INSERT INTO messages SELECT * FROM r.messages", "is sound", 1},
      {"check on a sound store", store, {"check"}, "is sound: 1 queues, 1 messages", "damaged", 0},
      {"a store of a newer schema",
       [&] { schema_version(3); },
       {"list"},
       "newer release (schema 3)",
       "this user can write",
       1},
      {"schema version -5", [&] { schema_version(-5); }, {"list"}, "schema version -5", "not an error", 1},
      {"a store directory in /proc",
       [] {},
       {"list"},
       "/proc/self has mode 0555",
       "is full",
       1,
       {"MQLOCAL_STORE=/proc/self"}},
      {"store.db a symbolic link",
       [&] {
         // The directory is private, so its mode passes and the link is the one thing left to
         // refuse.
         directory(0700);
         link_to_elsewhere("store.db");
       },
       send, "store.db is a symbolic link", "not a queue store", 1},
      {"store.db-shm a symbolic link",
       [&] {
         store();
         link_to_elsewhere("store.db-shm");
       },
       send, "store.db-shm is a symbolic link", "damaged", 1},
      {"a read-only locks file",
       [&] {
         // Even the owner may not write to the file now. The message has to name the file and its
         // mode, not end with the bare status.
         store();
         chmod(file("locks").c_str(), 0400);
       },
       send, "/store/locks has mode 0400", "MQ_ERROR_SERVICE_NOT_AVAILABLE (0xC00E000B)\n", 1},
      {"';' in a queue name", [] {}, {"create", "private$\\a;b"}, "holds no ';'", "no further backslash", 1},
      {"a queue name over the limit",
       [] {},
       {"create", "private$\\" + std::string(130, 'q')},
       "has 130 characters; it may have at most 124",
       "no further backslash",
       1},
      {"a 100 KB format name",
       [] {},
       {"send", "DIRECT=OS:.\\private$\\" + std::string(102400, 'q'), "--text", "x"},
       "... (102421 bytes in all)",
       std::string(200, 'q'),
       1},
      {"two bodies", [] {}, {"send", kName, "--text", "a", "--text", "b"}, "give --text once", "", 2},
      {"a 100 KB queue label",
       [] {},
       {"create", kPath, "--label", std::string(102400, 'l')},
       "a queue label holds at most 124 UTF-16 units; this one has 102400",
       std::string(200, 'l'),
       2},
      {"a UTF-16 body on a terminal",
       utf16_body,
       {"receive", kName},
       "body:\r\nh\xc3\xa9llo\r\n",
       std::string("h\0", 2),
       0,
       {},
       true},
      {"a UTF-16 body to a pipe", utf16_body, {"receive", kName}, std::string("body:\nh\0\xe9\0l\0l\0o\0", 16), "", 0},
      {"a store directory others may write",
       [&] { directory(0777); },
       {"list"},
       "has mode 0777: others than its owner could replace the store's files; make it private with 'chmod 700",
       "",
       1},
      {"a store directory its group may write", [&] { directory(0770); }, {"list"}, "has mode 0770", "", 1},
      // A shared directory is not its owner's to make private: no chmod.
      {"a shared sticky directory",
       [&] { directory(01777); },
       {"list"},
       "is a shared directory (mode 1777) in which others may make files; a store needs a private directory",
       "chmod",
       1},
      {"the root directory",
       [] {},
       {"list"},
       "the store directory / is the root directory",
       "chmod",
       1,
       {"MQLOCAL_STORE=/."}},
      {"the root directory reached through ..",
       [] {},
       {"create", kPath},
       "/tmp/.. is the root directory",
       "",
       1,
       {"MQLOCAL_STORE=/tmp/.."}},
      {"store.db readable by others",
       [&] {
         // Reading alone is enough for a refusal: 0644 lets nobody but the owner write.
         store();
         chmod(file("store.db").c_str(), 0644);
       },
       {"list"},
       "store.db has mode 0644: others than its owner may use it; make it private with 'chmod 600",
       "",
       1},
      {"a planted -wal writable by others",
       [&] {
         // store.db itself keeps its private mode, so the refusal shows that its companion files
         // are examined too.
         store();
         plant_file("store.db-wal", 0666);
       },
       {"list"},
       "store.db-wal has mode 0666",
       "",
       1},
      // A queue's own file and its companions, and the write-lock file,
      // keep the same rules.
      {"a queue file readable by others",
       [&] {
         store();
         chmod(file("queue-1.db").c_str(), 0644);
       },
       {"list"},
       "queue-1.db has mode 0644: others than its owner may use it",
       "",
       1},
      {"a queue file's planted -wal writable by others",
       [&] {
         store();
         plant_file("queue-1.db-wal", 0666);
       },
       send, "queue-1.db-wal has mode 0666", "", 1},
      {"a queue file a symbolic link",
       [&] {
         // The catalog already lists this queue, so the send is led to the file that the link has
         // replaced.
         store();
         link_to_elsewhere("queue-1.db");
       },
       send, "queue-1.db is a symbolic link", "damaged", 1},
      {"the write-lock file readable by others",
       [&] {
         store();
         chmod(file("writelocks").c_str(), 0640);
       },
       {"list"},
       "writelocks has mode 0640",
       "",
       1},
      {"wake a directory",
       [&] {
         // The file has to go first, since mkdir fails on a name that exists. Mode 0700 is
         // private, which leaves the kind of file as the only thing wrong.
         store();
         unlink(file("wake").c_str());
         mkdir(file("wake").c_str(), 0700);
       },
       {"list"},
       "wake is a directory, not a regular file",
       "",
       1},
      {"locks a named pipe",
       [&] {
         // A plain open of a named pipe can wait until its other end is opened, so the command
         // must recognise the pipe without getting caught in such a wait.
         store();
         unlink(file("locks").c_str());
         mkfifo(file("locks").c_str(), 0600);
       },
       send, "locks is a named pipe, not a regular file", "", 1},
      {"a foreign database",
       [&] {
         // The file is a valid database with a table of its own, so it is neither damaged nor
         // empty, and must be called neither.
         directory(0700);
         MakeDatabase(file("store.db"), "CREATE TABLE t(x);");
       },
       {"list"},
       "is a SQLite database but not a queue store",
       "",
       1},
      {"store.db of another user",
       [&] {
         // Rows that change an owner run only as root, so uid 4242 is certain to differ from the
         // user running the command.
         store();
         ASSERT_EQ(chown(file("store.db").c_str(), 4242, 4242), 0);
       },
       {"list"},
       "store.db belongs to uid 4242",
       "",
       1,
       {},
       false,
       true},
      {"a store directory of another user",
       [&] {
         directory(0700);
         ASSERT_EQ(chown(store_dir_.c_str(), 4242, 4242), 0);
       },
       {"list"},
       "belongs to uid 4242, not to this",
       "",
       1,
       {},
       false,
       true},
  };
  for (const Situation& c : situations) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      std::printf("skipped \"%s\": giving a file to another user needs root\n", c.what);
      continue;
    }
    // GoogleTest sets the fixture up once for the whole test, so each row renews it by hand;
    // otherwise it would meet the store that the row before had spoiled. The framework's own
    // TearDown then follows the last row.
    TearDown();
    SetUp();
    // An ASSERT that fails inside one of these functions returns from that function only: the test
    // counts as failed, but the row still runs.
    c.plant();
    std::vector<std::string> argv = {MQLOCAL_CLI};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // RunOnTerminal takes no environment, so a row that sets on_terminal cannot use env as well.
    RunResult r = c.on_terminal ? RunOnTerminal(argv) : RunProgram(argv, "", c.env);
    std::string said = r.out + r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (!c.never.empty()) EXPECT_EQ(said.find(c.never), std::string::npos) << said;
  }
  // The root directory was refused before anything of a store was made there.
  for (const char* name : {"store.db", "locks", "wake", "writelocks"}) {
    // The rows with "/." and "/tmp/.." both lead to the root directory. Run as root, the command
    // could really have written there, so the refusal message alone would not prove that nothing
    // was made.
    EXPECT_NE(access((std::string("/") + name).c_str(), F_OK), 0) << "/" << name;
  }
}

}  // namespace
}  // namespace mqlocal_test
