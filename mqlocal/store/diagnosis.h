// What is wrong with a queue store, found without changing it: the integrity
// check of `mqlocal check` (Store::Check, declared with the store), and the
// plain words mqlocal adds to an error from a store it could not use or
// write.
#ifndef MQLOCAL_STORE_DIAGNOSIS_H
#define MQLOCAL_STORE_DIAGNOSIS_H

#include <string>
#include <vector>

namespace mqlocal {

// Looks at the store directory and its databases without changing them:
// a read-only or full file system, a store file that is not a database or
// is damaged. Empty when none of these is found.
std::string DiagnoseStore(const std::string& dir);

// The store's database files in `dir`: the catalog first, then every queue
// file present, by id.
std::vector<std::string> DatabaseFiles(const std::string& dir);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_DIAGNOSIS_H
