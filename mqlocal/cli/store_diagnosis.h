// What is wrong with a queue store that the runtime could not use or write,
// told in plain words for mqlocal's error messages.
#ifndef MQLOCAL_CLI_STORE_DIAGNOSIS_H
#define MQLOCAL_CLI_STORE_DIAGNOSIS_H

#include <string>

namespace mqlocal {

// Looks at the store directory and its database without changing either:
// a read-only or full file system, a store file that is not a database or
// is damaged. Empty when none of these is found.
std::string DiagnoseStore(const std::string& dir);

}  // namespace mqlocal

#endif  // MQLOCAL_CLI_STORE_DIAGNOSIS_H
