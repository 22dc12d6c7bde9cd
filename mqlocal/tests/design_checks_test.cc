// Mechanisms of mqlocal/DESIGN.md that the other suites see only through
// their outcomes: the Debug build's checks, the one fork handler, the key
// layout every query shares, and the order of the store's parts.
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/format_name.h"
#include "store/filename.h"
#include "store/store.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

// The checks of the notes are compiled into the Debug (sanitizer) build and
// into no other, where a failed check must not abort the user's process. A
// store file name outside store/filename.h is one such check.
TEST(DesignChecks, ActiveInTheDebugBuildOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if MQLOCAL_DEBUG_BUILD
  EXPECT_DEATH(mqlocal::StoreFilePath("/nowhere", "not-a-store-file"), "IsStoreFile");
#else
  EXPECT_EQ(mqlocal::StoreFilePath("/nowhere", "not-a-store-file"), "/nowhere/not-a-store-file");
#endif
  EXPECT_EQ(mqlocal::StoreFilePath("/nowhere", mqlocal::kLockFile), "/nowhere/locks");
}

// The store's parts, the lowest first: each file of a part (its header and
// its sources, named by the part) builds on the parts before it and on
// those of its own row, never on a later one; the parts of one row may
// build on each other.
const std::vector<std::vector<std::string>> kStoreLayers = {
    // the clock, the files' names, SQLite's words, the statements, the
    // key, names, ids, the shared mappings, what
    // a connection waits for and knows, the tuning switches
    {"clock", "filename", "sqlite_status", "statements", "key_layout", "names", "message_id", "store_mapping",
     "lock_wait", "known_queue_file", "tuning"},
    {"store_dir"},                 // the checks of the store's files
    {"wake_area", "write_locks"},  // shared across processes
    {"connection", "disk_space"},  // a connection's set-up makes room; making room uses a connection
    {"schema", "write_batch"},     // on connections
    {"express_dir"},
    // the Store class, in five files
    {"store", "messages", "queues", "compact", "schema_migration"},
    {"diagnosis"},  // looks at a whole store
};

// The layer of every part, by name.
std::map<std::string, size_t> StoreLayerOf() {
  std::map<std::string, size_t> layer;
  for (size_t i = 0; i < kStoreLayers.size(); ++i) {
    for (const std::string& part : kStoreLayers[i]) layer[part] = i;
  }
  return layer;
}

// No file under store/ includes the header of a part above its own, and
// every file has its part in kStoreLayers.
TEST(DesignChecks, StorePartsIncludeOnlyThePartsBelowThem) {
  const std::map<std::string, size_t> layer = StoreLayerOf();
  const std::regex include_line("^\\s*#\\s*include\\s+\"store/([a-z_]+)\\.h\"");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MQLOCAL_SOURCE_DIR "/store")) {
    const std::filesystem::path path = entry.path();
    if (path.extension() != ".h" && path.extension() != ".cc") continue;
    ++files;
    const std::string part = path.stem().string();
    auto own = layer.find(part);
    ASSERT_NE(own, layer.end()) << path << " has no place in kStoreLayers";
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include_line)) continue;
      auto included = layer.find(m[1].str());
      ASSERT_NE(included, layer.end()) << path << " includes store/" << m[1]
                                       << ".h, which has no place in kStoreLayers";
      EXPECT_LE(included->second, own->second) << path << " includes store/" << m[1] << ".h, a part above its own";
    }
  }
  EXPECT_GT(files, 0u) << "no store sources under " MQLOCAL_SOURCE_DIR "/store";
}

class DesignStore : public StoreTest {};

// Note 9: libmqrt.so registers exactly one fork handler, however many of
// its parts (contexts, handles, message ids) a process uses.
TEST_F(DesignStore, TheRuntimeRegistersOneForkHandler) {
  const std::string path = "private$\\forks";
  CreateQueue(path);
  char tmpl[] = "/tmp/mqlocal-forks-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string report = tmpl;
  unlink(report.c_str());
  RunResult r =
      RunProgram({MQRT_TEST_HELPER, "send", "DIRECT=OS:.\\" + path, "2", "express"}, "", CountingEnvironment(report));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  FILE* f = fopen(report.c_str(), "r");
  ASSERT_NE(f, nullptr) << "the shim left no report";
  long syncs, datasyncs, wakes, handlers = -1;
  int fields =
      fscanf(f, "fsync=%ld fdatasync=%ld futex_wake=%ld fork_handlers=%ld", &syncs, &datasyncs, &wakes, &handlers);
  fclose(f);
  unlink(report.c_str());
  ASSERT_EQ(fields, 4);
  EXPECT_EQ(handlers, 1) << "fork handlers registered by libmqrt.so";
  EXPECT_EQ(ReceiveFrom(path, 0).body, "message 0");
}

// Note 1: each queue's messages lie within its own keys, every priority
// band included, and the listing counts them by the same layout: a queue
// between two others, with messages of the lowest and the highest priority.
TEST_F(DesignStore, ListingCountsEachQueueWithinItsOwnKeys) {
  const std::vector<std::string> paths = {"private$\\keys-a", "private$\\keys-b", "private$\\keys-c"};
  for (const std::string& p : paths) CreateQueue(p);
  SendTo(paths[0], "a", MQ_MIN_PRIORITY);
  SendTo(paths[1], "bb", MQ_MIN_PRIORITY);
  SendTo(paths[1], "bbb", MQ_MAX_PRIORITY);
  SendTo(paths[1], "bbbb", MQ_DEFAULT_PRIORITY);
  SendTo(paths[2], "ccccc", MQ_MAX_PRIORITY);

  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  ASSERT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_OK) << error;
  std::vector<mqlocal::QueueSummary> queues;
  ASSERT_EQ(store->ListQueues(&queues), MQ_OK);
  ASSERT_EQ(queues.size(), 3u);
  const struct { int64_t messages, bytes; } expected[] = {{1, 1}, {3, 9}, {1, 5}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queues[i].path, paths[i]);
    EXPECT_EQ(queues[i].messages, expected[i].messages) << paths[i];
    EXPECT_EQ(queues[i].bytes, expected[i].bytes) << paths[i];
  }
  EXPECT_EQ(ReceiveFrom(paths[1], 0).body, "bbb");  // the highest priority first
}

}  // namespace
}  // namespace mqlocal_test
