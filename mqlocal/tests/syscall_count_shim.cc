// Preloaded into a test's child process (LD_PRELOAD) to count the system
// calls the runtime makes for durability and wake-ups: fsync and fdatasync
// of regular files (SQLite also syncs a directory once, after it creates a
// file there: not counted) and shared (cross-process) futex wakes; and the
// fork handlers libmqrt.so registers; and the tries of open-file-description
// locks (fcntl F_OFD_SETLK that sets a lock, the store's write and receive
// locks). At exit it appends one line
//   fsync=N fdatasync=N futex_wake=N fork_handlers=N ofd_lock_tries=N
// to the file named by SYSCALL_COUNT_FILE. With SYSCALL_TRACE_FILE set, it
// also appends to that file, as they happen, one line for each fsync or
// fdatasync, of any file or directory, and each unlink:
//   fsync PATH | fdatasync PATH | unlink PATH
// so that a test can tell which file was synced and in what order. With
// SYSCALL_SYNCED_DIR and SYSCALL_SYNCED_OF set, it logs in the first what a
// power cut at any moment would leave of the directory named by the second
// (its real path), were every write not synced lost: after each sync of a
// file in it, a copy of that file (SEQ-NAME), and after each sync of the
// directory itself, the names it holds then (SEQ-.names, one a line). The
// calls themselves go through to the C library unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_fsync{0}, g_fdatasync{0}, g_futex_wake{0}, g_runtime_fork_handlers{0}, g_ofd_lock_tries{0};

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void Report() {
  const char* path = getenv("SYSCALL_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  char line[160];
  int n = snprintf(line, sizeof line, "fsync=%ld fdatasync=%ld futex_wake=%ld fork_handlers=%ld ofd_lock_tries=%ld\n",
                   g_fsync.load(), g_fdatasync.load(), g_futex_wake.load(), g_runtime_fork_handlers.load(),
                   g_ofd_lock_tries.load());
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, size_t(n)) != n) {
  }
  close(fd);
}

// Appends "CALL PATH" to the trace, when one is asked for.
void Trace(const char* call, const char* path) {
  const char* trace = getenv("SYSCALL_TRACE_FILE");
  if (trace == nullptr || *trace == '\0') return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%s %s\n", call, path);
  if (n <= 0 || size_t(n) >= sizeof line) return;
  int fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, size_t(n)) != n) {
  }
  close(fd);
}

// The path `fd` was opened by; empty when it cannot be told.
void PathOf(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  path[n > 0 ? n : 0] = '\0';
}

// Adds `size` bytes as <dir>/<seq>-<name>, the next entry of the log of what
// the syncs made durable, numbered from <dir>/.seq (the programs that write
// it run one at a time), so that a test can lay out the directory as it was
// after any sync. Written by way of a temporary name.
void Keep(const char* dir, const char* name, const char* data, size_t size) {
  char seq_path[4200], tmp[4200], final_path[4200];
  snprintf(seq_path, sizeof seq_path, "%s/.seq", dir);
  long seq = 0;
  if (FILE* in = fopen(seq_path, "r")) {
    if (fscanf(in, "%ld", &seq) != 1) seq = 0;
    fclose(in);
  }
  ++seq;
  snprintf(tmp, sizeof tmp, "%s/%06ld-%s.tmp", dir, seq, name);
  snprintf(final_path, sizeof final_path, "%s/%06ld-%s", dir, seq, name);
  int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(out, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(out);
  if (done != size || rename(tmp, final_path) != 0) return;
  if (FILE* counter = fopen(seq_path, "w")) {
    fprintf(counter, "%ld\n", seq);
    fclose(counter);
  }
}

// After a sync of `fd` (at `path`): keeps what it made durable, when it is
// the watched directory or a file in it.
void KeepSynced(int fd, const char* path) {
  const char* keep = getenv("SYSCALL_SYNCED_DIR");
  const char* of = getenv("SYSCALL_SYNCED_OF");
  if (keep == nullptr || of == nullptr || *keep == '\0' || *of == '\0') return;
  size_t len = strlen(of);
  if (strcmp(path, of) == 0) {
    DIR* d = opendir(of);
    if (d == nullptr) return;
    char* names = nullptr;
    size_t size = 0;
    FILE* list = open_memstream(&names, &size);
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) fprintf(list, "%s\n", e->d_name);
    }
    closedir(d);
    fclose(list);
    Keep(keep, ".names", names, size);
    free(names);
    return;
  }
  if (strncmp(path, of, len) != 0 || path[len] != '/' || strchr(path + len + 1, '/') != nullptr) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char* data = static_cast<char*>(malloc(size_t(st.st_size) + 1));
  if (data == nullptr) return;
  size_t done = 0;
  while (done < size_t(st.st_size)) {
    ssize_t n = pread(fd, data + done, size_t(st.st_size) - done, off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  Keep(keep, path + len + 1, data, done);
  free(data);
}

// Traces a sync of `fd`, and keeps what it made durable; after the sync.
int Synced(const char* call, int fd, int result) {
  int error = errno;
  char path[4096];
  PathOf(fd, path, sizeof path);
  Trace(call, path);
  if (result == 0) KeepSynced(fd, path);
  errno = error;
  return result;
}

// Every command of fcntl(2) takes at most one argument, an int or a
// pointer, which goes on as a pointer-sized word to `next`, the C
// library's own.
using Fcntl = int (*)(int, int, ...);
int CountedFcntl(Fcntl next, int fd, int cmd, void* arg) {
  if (cmd == F_OFD_SETLK && arg != nullptr && static_cast<struct flock*>(arg)->l_type != F_UNLCK) ++g_ofd_lock_tries;
  return next(fd, cmd, arg);
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto next = Next<int (*)(int)>("fsync");
  if (IsRegularFile(fd)) ++g_fsync;
  return Synced("fsync", fd, next(fd));
}

extern "C" int fdatasync(int fd) {
  static auto next = Next<int (*)(int)>("fdatasync");
  if (IsRegularFile(fd)) ++g_fdatasync;
  return Synced("fdatasync", fd, next(fd));
}

extern "C" int unlink(const char* path) {
  static auto next = Next<int (*)(const char*)>("unlink");
  Trace("unlink", path);
  return next(path);
}

// Both names are taken: code built with 64-bit file offsets calls fcntl64.
extern "C" int fcntl(int fd, int cmd, ...) {
  static auto next = Next<Fcntl>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return CountedFcntl(next, fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  static auto next = Next<Fcntl>("fcntl64");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return CountedFcntl(next, fd, cmd, arg);
}

// The runtime reaches the futex through syscall(2). Six arguments are
// passed on whatever the call: those the call does not take are ignored.
extern "C" long syscall(long number, ...) {
  static auto next = Next<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_futex && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE && (a[1] & FUTEX_PRIVATE_FLAG) == 0) {
    ++g_futex_wake;
  }
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// pthread_atfork() is the C library's small static wrapper, linked into each
// shared object, around this call; `dso` names the object that registers.
extern "C" int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void* dso) {
  static auto next = Next<int (*)(void (*)(void), void (*)(void), void (*)(void), void*)>("__register_atfork");
  Dl_info info;
  if (dso != nullptr && dladdr(dso, &info) != 0 && info.dli_fname != nullptr &&
      strstr(info.dli_fname, "libmqrt.so") != nullptr) {
    ++g_runtime_fork_handlers;
  }
  return next(prepare, parent, child, dso);
}
