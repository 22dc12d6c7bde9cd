#include "store/express_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/clock.h"
#include "store/connection.h"
#include "store/filename.h"
#include "store/schema.h"
#include "store/store_dir.h"

namespace mqlocal {
namespace {

constexpr char kShmRoot[] = "/dev/shm";
constexpr size_t kTokenChars = 32;  // 128 random bits, in hex
constexpr int64_t kDefaultLimitMiB = 1024;
constexpr int64_t kPageBytes = 8192;  // the page size of every store database (store/schema.cc)

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// The rules of a memory directory, on its lstat(): a directory, not a
// symbolic link, the user's own, open to no one else.
bool CheckMemoryDirectory(const std::string& path, const struct stat& st, std::string* error) {
  const std::string mend = "; remove it, or set XDG_RUNTIME_DIR to a private directory of your own";
  if (S_ISLNK(st.st_mode)) {
    *error = "the express message directory " + path + " is a symbolic link, which the store never follows" + mend;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the express message directory " + path + " is not a directory" + mend;
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = "the express message directory " + path + " belongs to uid " + std::to_string(st.st_uid) +
             ", not to this uid " + std::to_string(geteuid()) + mend;
    return false;
  }
  if ((st.st_mode & 07777) != 0700) {
    *error = "the express message directory " + path + " has mode " + ModeText(st.st_mode) +
             ": it must be its owner's alone; make it private with 'chmod 700 " + path + "'";
    return false;
  }
  return true;
}

// Makes `path` 0700 when absent, then checks it. MQ_OK, or
// MQ_ERROR_SERVICE_NOT_AVAILABLE with *error.
HRESULT MakeMemoryDirectory(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken the owner's bits: the mode is set outright.
    if (chmod(path.c_str(), 0700) != 0) {
      *error = "cannot set the mode of the express message directory " + path + ": " + std::strerror(errno);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
  } else if (errno != EEXIST) {
    *error = "cannot create the express message directory " + path + ": " + std::strerror(errno) +
             "; set XDG_RUNTIME_DIR to a private directory of your own";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = "cannot look at the express message directory " + path + ": " + std::strerror(errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return CheckMemoryDirectory(path, st, error) ? MQ_OK : MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

bool IsToken(const std::string& text) {
  if (text.size() != kTokenChars) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Up to `limit` bytes of an open file from its start.
std::string ReadUpTo(int fd, size_t limit) {
  std::string text(limit, '\0');
  ssize_t n = pread(fd, &text[0], limit, 0);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

// The contents of the private file `path` (checked as a store file, never
// followed), up to `limit` bytes; false when it is absent or not the user's.
bool ReadPrivateFile(const std::string& path, size_t limit, std::string* text) {
  struct stat st;
  std::string ignored;
  if (lstat(path.c_str(), &st) != 0 || !CheckStoreFile(path, st, &ignored)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  *text = ReadUpTo(fd, limit);
  close(fd);
  return true;
}

// Takes a lock of `type` (F_WRLCK, F_RDLCK, F_UNLCK) on the whole of `fd`,
// waiting up to the usual bound (none when `wait` is false): the exclusive
// locks are held for a read and a write of a few bytes.
bool LockWhole(int fd, short type, bool wait = true) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  uint64_t deadline = DefaultLockDeadline();
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if ((errno != EAGAIN && errno != EACCES) || !wait || NowNs() >= deadline) return false;
    struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// This process's mount namespace, as the kernel names it ("mnt:[N]"): a
// process of another sees other files at the same path.
std::string MountNamespace() {
  char link[64];
  ssize_t n = readlink("/proc/self/ns/mnt", link, sizeof link - 1);
  return n > 0 ? std::string(link, size_t(n)) : std::string("unknown");
}

// The store's token: read from its identity file, or made and written there
// by the first opener. Openers at once agree under the file's lock.
HRESULT StoreToken(const std::string& store_dir, std::string* token, std::string* error) {
  int fd = OpenStoreFile(store_dir, kIdentityFile, error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::string path = StoreFilePath(store_dir, kIdentityFile);
  HRESULT hr = MQ_OK;
  if (!LockWhole(fd, F_WRLCK)) {
    *error = "cannot lock the store file " + path + ": " + std::strerror(errno);
    hr = MQ_ERROR_SERVICE_NOT_AVAILABLE;
  } else {
    *token = ReadUpTo(fd, kTokenChars + 1);
    if (!IsToken(*token)) {
      // New, or left empty by an opener that died before it wrote.
      unsigned char random[kTokenChars / 2];
      char hex[kTokenChars + 1];
      if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        *error = std::string("cannot draw the store's identity: ") + std::strerror(errno);
        hr = MQ_ERROR_SERVICE_NOT_AVAILABLE;
      } else {
        for (size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
        *token = hex;
        if (ftruncate(fd, 0) != 0 || pwrite(fd, token->data(), token->size(), 0) != ssize_t(token->size())) {
          *error = "cannot write the store file " + path + ": " + std::strerror(errno);
          hr = MQ_ERROR_SERVICE_NOT_AVAILABLE;
        }
      }
    }
    LockWhole(fd, F_UNLCK);
  }
  close(fd);
  return hr;
}

// The name of a store's memory directory: its token, its directory's
// device and inode.
std::string StoreEntryName(const std::string& token, const struct stat& dir_st) {
  char ids[64];
  std::snprintf(ids, sizeof ids, "-%llx-%llx", (unsigned long long)dir_st.st_dev, (unsigned long long)dir_st.st_ino);
  return token + ids;
}

// True when the memory directory `name`, which records `origin` as its
// store, belongs to no store any more: the directory is gone, or holds
// another store (made anew, or another's copy) than the one named.
bool StoreIsGone(const std::string& name, const std::string& origin) {
  struct stat st;
  if (origin.empty() || origin[0] != '/') return false;
  if (stat(origin.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  std::string token;
  if (!ReadPrivateFile(StoreFilePath(origin, kIdentityFile), kTokenChars + 1, &token)) {
    return access(StoreFilePath(origin, kIdentityFile).c_str(), F_OK) != 0 && errno == ENOENT;
  }
  return name != StoreEntryName(token, st);
}

// Removes the memory directories under `root` of the user's stores that are
// gone, so that the directories of stores removed (test runs make many) do
// not fill the memory. One without an origin yet is being made, and stays;
// so does one made in another mount namespace, where its store may well be
// there, and one that a process has in use (its shared lock on the origin).
void RemoveGoneStores(const std::string& root, const std::string& own) {
  const std::string ns = MountNamespace();
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> gone;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == own || name.size() <= kTokenChars || !IsToken(name.substr(0, kTokenChars))) continue;
    std::string origin;
    std::string entry = root + "/" + name;
    struct stat st;
    std::string ignored;
    if (lstat(entry.c_str(), &st) != 0 || !CheckMemoryDirectory(entry, st, &ignored)) continue;
    if (!ReadPrivateFile(StoreFilePath(entry, kOriginFile), 4096, &origin)) continue;
    // Its store directory, then the mount namespace it was made in.
    size_t end = origin.find('\n');
    if (end == std::string::npos || origin.compare(end + 1, std::string::npos, ns + "\n") != 0) continue;
    if (StoreIsGone(name, origin.substr(0, end))) gone.push_back(entry);
  }
  closedir(d);
  for (const std::string& entry : gone) {
    int fd = open(StoreFilePath(entry, kOriginFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Held while the files go: an opener waits for it, and finds the
    // directory gone.
    if (LockWhole(fd, F_WRLCK, false)) {
      if (DIR* files = opendir(entry.c_str())) {
        while (struct dirent* e = readdir(files)) {
          if (IsStoreFile(e->d_name)) unlinkat(dirfd(files), e->d_name, 0);
        }
        closedir(files);
      }
      rmdir(entry.c_str());
    }
    close(fd);
  }
}

// The store's entry under `root`, from its identity; false (and *error when
// it cannot be read) when it has none.
bool EntryOf(const std::string& store_dir, const std::string& token, std::string* name, std::string* error) {
  struct stat st;
  if (stat(store_dir.c_str(), &st) != 0) {
    *error = "cannot look at the store directory " + store_dir + ": " + std::strerror(errno);
    return false;
  }
  *name = StoreEntryName(token, st);
  return true;
}

}  // namespace

bool ExpressRoot(std::string* root, std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    std::string path = runtime;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    *root = path + "/mqlocal";
    return true;
  }
  if (lstat(kShmRoot, &st) == 0 && S_ISDIR(st.st_mode)) {
    *root = std::string(kShmRoot) + "/mqlocal-" + std::to_string(geteuid());
    return true;
  }
  *error = std::string(
               "there is no memory file system for express messages: XDG_RUNTIME_DIR is not a private "
               "directory of this user's and there is no ") +
           kShmRoot + "; set XDG_RUNTIME_DIR to a private directory of your own (mode 0700; on tmpfs to keep " +
           "express messages in memory)";
  return false;
}

HRESULT PrepareExpressDirectory(const std::string& store_dir, std::string* dir, int* in_use, std::string* error) {
  std::string root, token, name;
  if (!ExpressRoot(&root, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  HRESULT hr = StoreToken(store_dir, &token, error);
  if (hr != MQ_OK) return hr;
  if (!EntryOf(store_dir, token, &name, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  hr = MakeMemoryDirectory(root, error);
  if (hr != MQ_OK) return hr;
  std::string entry = root + "/" + name;
  const std::string origin = store_dir + "\n" + MountNamespace() + "\n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    hr = MakeMemoryDirectory(entry, error);
    if (hr != MQ_OK) return hr;
    int fd = OpenStoreFile(entry, kOriginFile, error);
    if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile, as gone: made anew
    if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    struct stat st;
    if (!LockWhole(fd, F_RDLCK) || fstat(fd, &st) != 0) {
      *error = "cannot lock " + StoreFilePath(entry, kOriginFile) + ": " + std::strerror(errno);
      close(fd);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    if (st.st_nlink == 0) {  // removed while this process waited for the lock
      close(fd);
      continue;
    }
    if (ReadUpTo(fd, origin.size() + 1) != origin &&
        (ftruncate(fd, 0) != 0 || pwrite(fd, origin.data(), origin.size(), 0) != ssize_t(origin.size()))) {
      *error = "cannot write " + StoreFilePath(entry, kOriginFile) + ": " + std::strerror(errno);
      close(fd);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    RemoveGoneStores(root, name);
    *dir = entry;
    *in_use = fd;
    return MQ_OK;
  }
  *error = "the express message directory " + entry + " kept being removed while it was being opened; try again";
  return MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

HRESULT FindExpressDirectory(const std::string& store_dir, std::string* dir, std::string* error) {
  dir->clear();
  std::string root, token, name;
  if (!ExpressRoot(&root, error)) return MQ_OK;  // nowhere to have kept one
  std::string identity = StoreFilePath(store_dir, kIdentityFile);
  struct stat st;
  if (lstat(identity.c_str(), &st) != 0) return MQ_OK;
  if (!CheckStoreFile(identity, st, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (!ReadPrivateFile(identity, kTokenChars + 1, &token) || !IsToken(token)) return MQ_OK;
  if (!EntryOf(store_dir, token, &name, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  for (const std::string& path : {root, root + "/" + name}) {
    if (lstat(path.c_str(), &st) != 0) return MQ_OK;
    if (!CheckMemoryDirectory(path, st, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  *dir = root + "/" + name;
  return MQ_OK;
}

bool ExpressPageLimit(const std::string& dir, int64_t* pages, std::string* error) {
  const char* setting = std::getenv("MQLOCAL_EXPRESS_LIMIT_MB");
  int64_t mib = kDefaultLimitMiB;
  if (setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(setting, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > (INT64_MAX >> 20) / 2 || setting[0] == '+' ||
        setting[0] == ' ') {
      *error = std::string("MQLOCAL_EXPRESS_LIMIT_MB is '") + setting +
               "': give the MiB each queue's express messages may take in memory as a whole number from 1 on";
      return false;
    }
    mib = value;
  } else {
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) == 0 && fs.f_blocks != 0) {
      int64_t half = int64_t((unsigned long long)fs.f_blocks * fs.f_frsize / 2 >> 20);
      if (half >= 1 && half < mib) mib = half;
    }
  }
  *pages = (mib << 20) / kPageBytes;
  return true;
}

}  // namespace mqlocal
