// Where a store keeps its express messages: in memory shared by the user's
// processes, not on the disk (DESIGN.md note 16). Each queue has, beside its
// file in the store directory, an express file of the same schema in the
// store's memory directory:
//   $XDG_RUNTIME_DIR/mqlocal/<store>/   when XDG_RUNTIME_DIR is an absolute,
//                                       private directory of the user's;
//   /dev/shm/mqlocal-<uid>/<store>/      else.
// <store> names the store by a random token kept in its `identity` file
// together with the store directory's device and inode, so that a store
// removed and made anew (whose inode may come back at once) or a copy of a
// store never shares another's express files. Its `origin` file names the
// store directory, so that a later opener can tell a directory whose store
// is gone and remove it. The ownership rules of the store's files (DESIGN.md
// note 11) hold here too. A directory is removed only by a process of the
// mount namespace that made it (which sees the same store directory), and
// only while no process has it in use.
#ifndef MQLOCAL_STORE_EXPRESS_DIR_H
#define MQLOCAL_STORE_EXPRESS_DIR_H

#include <stdint.h>

#include <string>

#include "mqrt/mqrt.h"

namespace mqlocal {

// The memory directory of the user's stores, by the rules above, without
// making it. False, with *error and the mend, where there is no memory file
// system to use (no private XDG_RUNTIME_DIR and no /dev/shm).
bool ExpressRoot(std::string* root, std::string* error);

// Makes ready the memory directory of the store in `store_dir` (which has
// passed PrepareStoreDirectory): the store's identity, read or made once;
// the memory directories, made 0700 or checked; the origin record. Then
// removes the directories of the user's other stores that are gone or were
// replaced, and that no process has in use. MQ_OK, *dir, and in *in_use a
// descriptor that marks the directory in use until it is closed (a shared
// lock on its origin; close-on-exec); or MQ_ERROR_SERVICE_NOT_AVAILABLE with
// *error naming the path and the mend.
HRESULT PrepareExpressDirectory(const std::string& store_dir, std::string* dir, int* in_use, std::string* error);

// The store's memory directory, for a look that changes nothing: MQ_OK and
// *dir when it exists and passes the checks; MQ_OK and an empty *dir when
// the store has no identity yet or the directory does not exist (no express
// message is kept); else MQ_ERROR_SERVICE_NOT_AVAILABLE with *error.
HRESULT FindExpressDirectory(const std::string& store_dir, std::string* dir, std::string* error);

// How many database pages of kPageBytes each queue's express file may
// take: MQLOCAL_EXPRESS_LIMIT_MB MiB, else the smaller of 1 GiB and half the
// memory file system holding `dir`. False, with *error, for a setting that
// is not a whole number of MiB from 1 on.
bool ExpressPageLimit(const std::string& dir, int64_t* pages, std::string* error);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_EXPRESS_DIR_H
