#include "store/filename.h"

#include <cassert>
#include <cstring>

namespace mqlocal {

bool IsStoreFile(const char* name) {
  for (const char* file : kStoreFiles) {
    if (std::strcmp(name, file) == 0) return true;
  }
  return false;
}

std::string StoreFilePath(const std::string& dir, const char* name) {
  // Only the store's own files are reached under its directory (DESIGN.md
  // note 11): a name outside kStoreFiles would escape its checks.
  assert(IsStoreFile(name));
  return dir + "/" + name;
}

}  // namespace mqlocal
