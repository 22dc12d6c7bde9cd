// Where the local queue store lives, and making that place ready for use.
#ifndef MQLOCAL_STORE_STORE_DIR_H
#define MQLOCAL_STORE_STORE_DIR_H

#include <string>

#include "mqrt/mqrt.h"

namespace mqlocal {

// The store directory: $MQLOCAL_STORE if set and not empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/mqlocal, made absolute against the
// working directory. False, with *error in plain words, when none can be
// named (no MQLOCAL_STORE, XDG_DATA_HOME or HOME).
bool ResolveStoreDirectory(std::string* dir, std::string* error);

// Creates `dir` (and missing parents) readable by its owner only, or checks
// that an existing one is a directory this process may write. MQ_OK, or
// MQ_ERROR_SERVICE_NOT_AVAILABLE with *error saying what is wrong.
HRESULT PrepareStoreDirectory(const std::string& dir, std::string* error);

// Opens (creating with mode 0600) a file inside the store directory. -1 and
// *error on failure. The descriptor is close-on-exec.
int OpenStoreFile(const std::string& dir, const char* name, std::string* error);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_STORE_DIR_H
