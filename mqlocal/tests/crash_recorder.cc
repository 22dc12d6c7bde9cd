// Preloaded (LD_PRELOAD) into the processes of a crash-check workload to
// record every change they make to the files of one store directory: files
// created and cut, bytes written, space allocated, names renamed and
// removed, and every fsync and fdatasync, each once the call has returned,
// into the trace of crash_trace.h. Writes to the marks file become the
// workload's marks in the same trace, so that the check knows which
// operations had returned at every point. Everything else passes through
// untouched, and the calls themselves go through to the C library
// unchanged.
//
// The recorder sits below SQLite and the runtime alike: the runtime makes
// `wake`, `writelocks`, `locks` and the queue files itself, and removes
// queue files, without SQLite, and those names and sizes matter to what a
// power cut leaves as much as SQLite's writes do. What is written through
// a shared mapping (`-shm`, `wake`, `writelocks`) is not seen; the check
// rebuilds those files as a reboot would find them.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/crash_trace.h"

namespace {

using crash_trace::RecordHeader;

constexpr int kMaxFds = 65536;

// What each descriptor stands for: 0 for one of no interest, else the
// inode of a file in the directory (or the directory's own); the marks file
// has kMarksFd.
constexpr uint64_t kMarksFd = ~uint64_t(0);
std::atomic<uint64_t> g_fd_ino[kMaxFds];

bool g_on = false;
int g_trace_fd = -1;
std::string* g_dir;    // the directory, absolute, without a trailing '/'
std::string* g_marks;  // the marks file, absolute
uint64_t g_dir_ino = 0;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define NEXT(name, type)                \
  static auto real = Next<type>(#name); \
  if (real == nullptr) {                \
    errno = ENOSYS;                     \
    return -1;                          \
  }

__attribute__((constructor)) void Start() {
  const char* dir = getenv(crash_trace::kDirVariable);
  const char* trace = getenv(crash_trace::kTraceVariable);
  if (dir == nullptr || trace == nullptr || *dir != '/' || *trace != '/') return;
  // Straight to the kernel: the trace file is no file of the directory.
  int fd = int(syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd < 0) return;
  struct stat st;
  if (stat(dir, &st) != 0) return;
  g_dir = new std::string(dir);
  while (g_dir->size() > 1 && g_dir->back() == '/') g_dir->pop_back();
  const char* marks = getenv(crash_trace::kMarkVariable);
  g_marks = new std::string(marks != nullptr ? marks : "");
  g_dir_ino = st.st_ino;
  g_trace_fd = fd;
  g_on = true;
}

void Emit(uint8_t kind, uint64_t ino, int64_t offset, const std::string& name, const void* data, size_t data_len) {
  RecordHeader h;
  memset(&h, 0, sizeof h);
  h.kind = kind;
  h.pid = uint32_t(getpid());
  h.name_len = uint32_t(name.size());
  h.ino = ino;
  h.offset = offset;
  h.data_len = uint32_t(data_len);
  h.length = uint32_t(sizeof h + name.size() + data_len);
  std::string record(reinterpret_cast<const char*>(&h), sizeof h);
  record += name;
  record.append(static_cast<const char*>(data), data_len);
  // One write, so that another process's record never lands inside it.
  int saved = errno;
  syscall(SYS_write, g_trace_fd, record.data(), record.size());
  errno = saved;
}

uint64_t FdIno(int fd) { return fd >= 0 && fd < kMaxFds ? g_fd_ino[fd].load(std::memory_order_relaxed) : 0; }

// The name within the directory of `path` as opened relative to `dirfd`:
// true with *name empty for the directory itself; false for anything
// outside it or below it.
bool NameInDir(int dirfd, const char* path, std::string* name) {
  if (!g_on || path == nullptr) return false;
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else if (dirfd != AT_FDCWD) {
    if (FdIno(dirfd) != g_dir_ino) return false;
    full = *g_dir + "/" + path;
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    full = std::string(cwd) + "/" + path;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full == *g_dir) {
    name->clear();
    return true;
  }
  if (full.size() <= g_dir->size() + 1 || full.compare(0, g_dir->size(), *g_dir) != 0 || full[g_dir->size()] != '/') {
    return false;
  }
  *name = full.substr(g_dir->size() + 1);
  return name->find('/') == std::string::npos;
}

// Notes what a descriptor just opened stands for, and records a file it
// created or cut.
void Opened(int fd, int dirfd, const char* path, int flags, bool existed) {
  if (fd < 0 || fd >= kMaxFds || !g_on) return;
  if (path != nullptr && !g_marks->empty() && *g_marks == path) {
    g_fd_ino[fd].store(kMarksFd, std::memory_order_relaxed);
    return;
  }
  std::string name;
  if (!NameInDir(dirfd, path, &name)) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  g_fd_ino[fd].store(st.st_ino, std::memory_order_relaxed);
  if (name.empty()) return;
  if ((flags & O_CREAT) && !existed) {
    Emit(crash_trace::kCreate, st.st_ino, 0, name, nullptr, 0);
  } else if (flags & O_TRUNC) {
    Emit(crash_trace::kTruncate, st.st_ino, 0, "", nullptr, 0);
  }
}

// Whether `path` exists before an open that may create it.
bool Exists(int dirfd, const char* path, int flags) {
  std::string name;
  if (!(flags & O_CREAT) || !NameInDir(dirfd, path, &name)) return true;
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int OpenAt(int (*real)(int, const char*, int, ...), int dirfd, const char* path, int flags, mode_t mode) {
  bool existed = Exists(dirfd, path, flags);
  int fd = real(dirfd, path, flags, mode);
  Opened(fd, dirfd, path, flags, existed);
  return fd;
}

mode_t ModeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0; }

void Wrote(int fd, int64_t offset, const void* data, ssize_t n) {
  uint64_t ino = FdIno(fd);
  if (ino == 0 || n <= 0) return;
  if (ino == kMarksFd) {
    Emit(crash_trace::kMark, 0, 0, "", data, size_t(n));
  } else {
    Emit(crash_trace::kWrite, ino, offset, "", data, size_t(n));
  }
}

void WroteVector(int fd, int64_t offset, const struct iovec* iov, int count, ssize_t n) {
  if (FdIno(fd) == 0 || n <= 0) return;
  std::string data;
  for (int i = 0; i < count && ssize_t(data.size()) < n; ++i) {
    size_t take = std::min(iov[i].iov_len, size_t(n) - data.size());
    data.append(static_cast<const char*>(iov[i].iov_base), take);
  }
  Wrote(fd, offset, data.data(), ssize_t(data.size()));
}

int64_t Position(int fd) { return FdIno(fd) == 0 ? 0 : int64_t(lseek(fd, 0, SEEK_CUR)); }

void NameChanged(uint8_t kind, int dirfd, const char* path, int rc) {
  std::string name;
  if (rc == 0 && NameInDir(dirfd, path, &name) && !name.empty()) Emit(kind, 0, 0, name, nullptr, 0);
}

void Renamed(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int rc) {
  if (rc != 0) return;
  std::string from, to;
  bool from_in = NameInDir(olddirfd, oldpath, &from) && !from.empty();
  bool to_in = NameInDir(newdirfd, newpath, &to) && !to.empty();
  if (from_in && to_in) {
    Emit(crash_trace::kRename, 0, 0, from + std::string(1, '\0') + to, nullptr, 0);
  } else if (from_in) {
    Emit(crash_trace::kUnlink, 0, 0, from, nullptr, 0);
  }
  // A file moved in from elsewhere is not one the trace knows; the store
  // never does it.
}

// posix_fallocate under either of its names (a caller built with large-file
// names calls the second), recorded as an extension once it has returned.
template <typename Offset>
int RecordedPosixFallocate(int (*real)(int, Offset, Offset), int fd, Offset offset, Offset len) {
  if (real == nullptr) return ENOSYS;
  int rc = real(fd, offset, len);
  if (rc == 0 && FdIno(fd) != 0) Emit(crash_trace::kExtend, FdIno(fd), offset + len, "", nullptr, 0);
  return rc;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  NEXT(openat, int (*)(int, const char*, int, ...));
  return OpenAt(real, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  NEXT(openat64, int (*)(int, const char*, int, ...));
  return OpenAt(real, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  NEXT(openat, int (*)(int, const char*, int, ...));
  return OpenAt(real, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  NEXT(openat64, int (*)(int, const char*, int, ...));
  return OpenAt(real, dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  NEXT(openat, int (*)(int, const char*, int, ...));
  return OpenAt(real, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
  NEXT(close, int (*)(int));
  // Forgotten first: the number may be handed out again the moment it closes.
  if (fd >= 0 && fd < kMaxFds) g_fd_ino[fd].store(0, std::memory_order_relaxed);
  return real(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write, ssize_t(*)(int, const void*, size_t));
  int64_t offset = Position(fd);
  ssize_t n = real(fd, buf, count);
  Wrote(fd, offset, buf, n);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite, ssize_t(*)(int, const void*, size_t, off_t));
  ssize_t n = real(fd, buf, count, offset);
  Wrote(fd, offset, buf, n);
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  NEXT(pwrite64, ssize_t(*)(int, const void*, size_t, off64_t));
  ssize_t n = real(fd, buf, count, offset);
  Wrote(fd, offset, buf, n);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  NEXT(writev, ssize_t(*)(int, const struct iovec*, int));
  int64_t offset = Position(fd);
  ssize_t n = real(fd, iov, count);
  WroteVector(fd, offset, iov, count, n);
  return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  NEXT(pwritev, ssize_t(*)(int, const struct iovec*, int, off_t));
  ssize_t n = real(fd, iov, count, offset);
  WroteVector(fd, offset, iov, count, n);
  return n;
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  NEXT(pwritev64, ssize_t(*)(int, const struct iovec*, int, off64_t));
  ssize_t n = real(fd, iov, count, offset);
  WroteVector(fd, offset, iov, count, n);
  return n;
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  NEXT(pwritev2, ssize_t(*)(int, const struct iovec*, int, off_t, int));
  int64_t at = offset == -1 ? Position(fd) : int64_t(offset);
  ssize_t n = real(fd, iov, count, offset, flags);
  WroteVector(fd, at, iov, count, n);
  return n;
}

int ftruncate(int fd, off_t length) {
  NEXT(ftruncate, int (*)(int, off_t));
  int rc = real(fd, length);
  if (rc == 0 && FdIno(fd) != 0) Emit(crash_trace::kTruncate, FdIno(fd), length, "", nullptr, 0);
  return rc;
}

int ftruncate64(int fd, off64_t length) {
  NEXT(ftruncate64, int (*)(int, off64_t));
  int rc = real(fd, length);
  if (rc == 0 && FdIno(fd) != 0) Emit(crash_trace::kTruncate, FdIno(fd), length, "", nullptr, 0);
  return rc;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  NEXT(fallocate, int (*)(int, int, off_t, off_t));
  int rc = real(fd, mode, offset, len);
  if (rc == 0 && mode == 0 && FdIno(fd) != 0) Emit(crash_trace::kExtend, FdIno(fd), offset + len, "", nullptr, 0);
  return rc;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  NEXT(fallocate64, int (*)(int, int, off64_t, off64_t));
  int rc = real(fd, mode, offset, len);
  if (rc == 0 && mode == 0 && FdIno(fd) != 0) Emit(crash_trace::kExtend, FdIno(fd), offset + len, "", nullptr, 0);
  return rc;
}

int posix_fallocate(int fd, off_t offset, off_t len) {
  static auto real = Next<int (*)(int, off_t, off_t)>("posix_fallocate");
  return RecordedPosixFallocate(real, fd, offset, len);
}

int posix_fallocate64(int fd, off64_t offset, off64_t len) {
  static auto real = Next<int (*)(int, off64_t, off64_t)>("posix_fallocate64");
  return RecordedPosixFallocate(real, fd, offset, len);
}

int fsync(int fd) {
  NEXT(fsync, int (*)(int));
  int rc = real(fd);
  if (rc == 0 && FdIno(fd) != 0 && FdIno(fd) != kMarksFd) Emit(crash_trace::kSync, FdIno(fd), 0, "", nullptr, 0);
  return rc;
}

int fdatasync(int fd) {
  NEXT(fdatasync, int (*)(int));
  int rc = real(fd);
  if (rc == 0 && FdIno(fd) != 0 && FdIno(fd) != kMarksFd) Emit(crash_trace::kSync, FdIno(fd), 0, "", nullptr, 0);
  return rc;
}

int rename(const char* oldpath, const char* newpath) {
  NEXT(rename, int (*)(const char*, const char*));
  int rc = real(oldpath, newpath);
  Renamed(AT_FDCWD, oldpath, AT_FDCWD, newpath, rc);
  return rc;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  NEXT(renameat, int (*)(int, const char*, int, const char*));
  int rc = real(olddirfd, oldpath, newdirfd, newpath);
  Renamed(olddirfd, oldpath, newdirfd, newpath, rc);
  return rc;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  NEXT(renameat2, int (*)(int, const char*, int, const char*, unsigned int));
  int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
  Renamed(olddirfd, oldpath, newdirfd, newpath, rc);
  return rc;
}

int unlink(const char* path) {
  NEXT(unlink, int (*)(const char*));
  int rc = real(path);
  NameChanged(crash_trace::kUnlink, AT_FDCWD, path, rc);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  NEXT(unlinkat, int (*)(int, const char*, int));
  int rc = real(dirfd, path, flags);
  NameChanged(crash_trace::kUnlink, dirfd, path, rc);
  return rc;
}

int rmdir(const char* path) {
  NEXT(rmdir, int (*)(const char*));
  int rc = real(path);
  NameChanged(crash_trace::kUnlink, AT_FDCWD, path, rc);
  return rc;
}

// A directory made in the store directory is a name like any other; the
// store makes none.
int mkdir(const char* path, mode_t mode) {
  NEXT(mkdir, int (*)(const char*, mode_t));
  int rc = real(path, mode);
  std::string name;
  struct stat st;
  if (rc == 0 && NameInDir(AT_FDCWD, path, &name) && !name.empty() && lstat(path, &st) == 0) {
    Emit(crash_trace::kCreate, st.st_ino, 0, name, nullptr, 0);
  }
  return rc;
}

}  // extern "C"
