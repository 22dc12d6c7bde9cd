/*
 * Builds and recognises the names of a store's files. A queue's file name is made from its id and
 * parsed back strictly, and IsStoreFile builds on that parser to accept queue files and their
 * companions beside the fixed names. Both path builders end in StoreFilePath, which asserts that
 * check.
 */
#include "store/filename.h"

#include <cassert>
#include <cstring>

namespace mqlocal {
namespace {

constexpr char kQueuePrefix[] = "queue-";
constexpr char kQueueSuffix[] = ".db";

}  // namespace

std::string QueueDatabaseName(int64_t queue_id) {
  assert(queue_id > 0);
  return kQueuePrefix + std::to_string(queue_id) + kQueueSuffix;
}

bool ParseQueueDatabaseName(const std::string& name, int64_t* queue_id) {
  const size_t prefix = sizeof kQueuePrefix - 1, suffix = sizeof kQueueSuffix - 1;
  // The `<=` demands at least one character between prefix and suffix, so "queue-.db" fails here
  // and digits[0] below exists.
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kQueuePrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kQueueSuffix) != 0) {
    return false;
  }
  std::string digits = name.substr(prefix, name.size() - prefix - suffix);
  // Only the spelling QueueDatabaseName gives: no sign, no leading zero.
  if (digits.size() > 18 || digits[0] == '0') return false;
  // Eighteen digits stay below 2^63, so the sum cannot overflow.
  int64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + (c - '0');
  }
  *queue_id = id;
  return true;
}

bool IsStoreFile(const char* name) {
  for (const char* file : kStoreFiles) {
    if (std::strcmp(name, file) == 0) return true;
  }
  if (std::strcmp(name, kOriginFile) == 0) return true;
  std::string n = name;
  int64_t id;
  if (ParseQueueDatabaseName(n, &id)) return true;
  // "queue-7.db-wal" is cut to "queue-7.db", which must itself parse.
  for (const char* companion : kCompanionSuffixes) {
    size_t len = std::strlen(companion);
    if (n.size() > len && n.compare(n.size() - len, len, companion) == 0 &&
        ParseQueueDatabaseName(n.substr(0, n.size() - len), &id)) {
      return true;
    }
  }
  return false;
}

std::string StoreFilePath(const std::string& dir, const char* name) {
  // Only the store's own files are reached under its directory (DESIGN.md
  // note 11): a name outside them would escape its checks.
  assert(IsStoreFile(name));
  return dir + "/" + name;
}

std::string CompanionPath(const std::string& database_path, const char* suffix) {
  const size_t slash = database_path.rfind('/');
  assert(slash != std::string::npos);
  // The joined name is a temporary that lives until StoreFilePath returns, so its c_str() stays
  // valid.
  return StoreFilePath(database_path.substr(0, slash), (database_path.substr(slash + 1) + suffix).c_str());
}

}  // namespace mqlocal
