/*
 * Decides where the store lives and refuses a directory or file that its owner does not hold
 * alone. Resolving turns the environment into one absolute path, which preparing then creates or
 * checks. One set of rules judges the directory whether it was just made or was there before, and
 * another judges each file looked at. The functions keep no state between calls: each takes a
 * fresh look at the file system, and a refusal puts its reason in the caller's string. Opening a
 * file repeats its check against the descriptor, since a path can change hands between two system
 * calls.
 */
#include "store/store_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "store/filename.h"

namespace mqlocal {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// "user NAME (uid N)", or "uid N" for a uid without a name.
std::string UserText(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  std::string id = "uid " + std::to_string(uid);
  // A uid with no entry gives 0 with found left null, and a failed lookup, such as an entry too
  // large for buf, gives an error number; both fall back to the bare uid.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (" + id + ")";
  }
  return id;
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a directory with
  // st_mode 041777 prints as "1777". Four octal digits are the most it can yield, which fits the
  // buffer.
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// What kind of thing a non-regular file is, for messages.
const char* KindText(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The ownership and mode rules of the store directory, on its stat().
HRESULT CheckDirectoryStat(const std::string& dir, const struct stat& st, std::string* error) {
  if (!S_ISDIR(st.st_mode)) {
    *error = "the store path " + dir + " is not a directory; set MQLOCAL_STORE to a directory of your own";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // The root directory passes the rules below for root, but its files are
  // the system's: a store is never made there.
  struct stat root;
  // Device and inode are compared instead of the path text, so the root is also recognised when
  // reached through ".." or a symbolic link.
  if (stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) {
    *error = "the store directory " + dir +
             " is the root directory; set MQLOCAL_STORE to a directory of your own (a relative one is taken from "
             "the current directory)";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (st.st_uid != geteuid()) {
    *error = "the store directory " + dir + " belongs to " + UserText(st.st_uid) + ", not to this " +
             UserText(geteuid()) + "; only its owner may use a store: set MQLOCAL_STORE to a directory of your own";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // This must come before the plain check for writers below, whose advice to run chmod 700 would
  // be wrong for a shared directory. Mode 1777 stops here, while 0775 has no sticky bit and goes
  // on to the next check.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (st.st_mode & S_ISVTX)) {
    // Shared on purpose (/tmp): its mode is not the owner's to change.
    *error = "the store directory " + dir + " is a shared directory (mode " + ModeText(st.st_mode) +
             ") in which others may make files; a store needs a private directory: set MQLOCAL_STORE to one of "
             "your own, such as one that 'mktemp -d' makes, or a path inside " +
             dir + " that does not exist yet (it is made 0700)";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *error = "the store directory " + dir + " has mode " + ModeText(st.st_mode) +
             ": others than its owner could replace the store's files; make it private with 'chmod 700 " + dir + "'";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // The bits are tested on their own because access() below succeeds for root even where the
  // owner's bits are missing.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    *error = "the store directory " + dir + " has mode " + ModeText(st.st_mode) +
             ": its owner cannot create files in it; 'chmod 700 " + dir +
             "', or set MQLOCAL_STORE to a directory of your own";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // Finds what the mode bits cannot show, such as a file system mounted read-only.
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    if (errno == EROFS) {
      *error = "the store directory " + dir +
               " is on a read-only file system; remount it writable or set MQLOCAL_STORE to a writable directory";
    } else {
      *error = "the store directory " + dir + " is not writable by this user: " + ErrnoText(errno);
    }
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return MQ_OK;
}

// mkdir -p with mode 0700 for every directory it creates, whatever the umask.
bool MakeDirectories(const std::string& dir, std::string* error) {
  // Starting at 1 skips the leading slash, so no empty prefix is passed to mkdir. For "/a/b" the
  // loop makes "/a" at position 2 and "/a/b" at position 4, the end of the string.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode is cut by the umask, so it is set again here. Only directories made by this
      // call are touched; existing parents keep their modes.
      if (chmod(prefix.c_str(), 0700) != 0) {
        *error = "cannot set the mode of the store directory " + prefix + ": " + ErrnoText(errno);
        return false;
      }
    } else if (errno != EEXIST) {
      *error = "cannot create the store directory " + prefix + ": " + ErrnoText(errno);
      return false;
    }
  }
  return true;
}

// An absolute path without its "." parts and repeated or trailing slashes
// ("/a//./b/" is "/a/b", "/." is "/"), so that messages name the directory
// as it is. ".." is kept: what it leads to depends on symbolic links.
std::string WithoutDotsOrSlashes(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      out.push_back('/');
      out.append(part);
    }
    // Steps over the slash. After the last part, end is the path's size, so start passes it and
    // the loop ends.
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

bool ResolveStoreDirectory(std::string* dir, std::string* error) {
  const char* store = std::getenv("MQLOCAL_STORE");
  std::string path;
  if (store != nullptr && *store != '\0') {
    path = store;
  } else {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && *data_home != '\0') {
      path = std::string(data_home) + "/mqlocal";
    } else {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') {
        *error = "no store directory: set MQLOCAL_STORE (or HOME) to say where the queues live";
        return false;
      }
      path = std::string(home) + "/.local/share/mqlocal";
    }
  }
  // path cannot be empty here: the first branch requires a non-empty value and the other two
  // append a suffix. A relative XDG_DATA_HOME or HOME is made absolute by this step too:
  // "data/mqlocal" in "/home/u" becomes "/home/u/data/mqlocal".
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error = "cannot resolve the relative store directory " + path + ": " + ErrnoText(errno);
      return false;
    }
    path = std::string(cwd) + "/" + path;
  }
  *dir = WithoutDotsOrSlashes(path);
  return true;
}

HRESULT PrepareStoreDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    // Only a missing directory is created; any other stat() failure is reported as it is.
    // MakeDirectories writes its own message, so the general one is added only while *error is
    // empty, and callers should therefore pass in an empty string.
    if (errno != ENOENT || !MakeDirectories(dir, error)) {
      if (error->empty()) *error = "cannot use the store directory " + dir + ": " + ErrnoText(errno);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    // Looks again because st was not filled by the failed call, and the new directory has to meet
    // the same rules as an old one.
    if (stat(dir.c_str(), &st) != 0) {
      *error = "cannot use the store directory " + dir + ": " + ErrnoText(errno);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
  }
  return CheckDirectoryStat(dir, st, error);
}

HRESULT CheckStoreDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *error = errno == ENOENT ? "there is no store in " + dir + " (the directory does not exist)"
                             : "cannot use the store directory " + dir + ": " + ErrnoText(errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return CheckDirectoryStat(dir, st, error);
}

// st must come from lstat(): stat() would describe a link's target and the first test could not
// see the link.
bool CheckStoreFile(const std::string& path, const struct stat& st, std::string* error) {
  if (S_ISLNK(st.st_mode)) {
    *error = "the store file " + path +
             " is a symbolic link, which the store never follows; put the file itself there, or remove the link";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the store file " + path + " is " + KindText(st.st_mode) +
             ", not a regular file; move it out of the store directory";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = "the store file " + path + " belongs to " + UserText(st.st_uid) + ", not to this " + UserText(geteuid()) +
             "; it is not this user's to use: move it out of the store directory";
    return false;
  }
  // Any single bit for group or others is enough to refuse: 0640 & 077 leaves 040. The next test
  // wants both owner bits, so 0400 is refused there.
  if ((st.st_mode & 077) != 0) {
    *error = "the store file " + path + " has mode " + ModeText(st.st_mode) +
             ": others than its owner may use it; make it private with 'chmod 600 " + path + "'";
    return false;
  }
  if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
    *error = "the store file " + path + " has mode " + ModeText(st.st_mode) +
             ": its owner cannot read and write it; 'chmod 600 " + path + "'";
    return false;
  }
  return true;
}

bool CheckStoreFileIfPresent(const std::string& dir, const char* name, std::string* error) {
  std::string path = StoreFilePath(dir, name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // Absence is fine, but a dangling link is not absence: lstat() succeeds on the link itself and
    // CheckStoreFile refuses it.
    if (errno == ENOENT) return true;
    *error = "cannot look at the store file " + path + ": " + ErrnoText(errno);
    return false;
  }
  return CheckStoreFile(path, st, error);
}

bool CheckDatabaseCompanions(const std::string& dir, const std::string& database, std::string* error) {
  for (const char* suffix : kCompanionSuffixes) {
    // The first companion refused ends the loop, so *error describes that one. For "store.db" the
    // names looked at include "store.db-wal".
    if (!CheckStoreFileIfPresent(dir, (database + suffix).c_str(), error)) return false;
  }
  return true;
}

int OpenStoreFile(const std::string& dir, const char* name, std::string* error) {
  std::string path = StoreFilePath(dir, name);
  // Each pass tries to create the file, then to open an existing one. A pass starts over when the
  // file vanishes or is exchanged between the steps, and the bound keeps constant changes from
  // holding the caller forever. On success the descriptor is the caller's to close.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Created here: the mode is set outright, since the umask may have
    // taken the owner's bits from 0600 (it can never add others').
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (fchmod(fd, 0600) != 0) {
        *error = "cannot set the mode of " + path + ": " + ErrnoText(errno);
        close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) break;
    // There already: it must pass the checks before it is opened (so that
    // a named pipe is not opened, which would block).
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: create it
      break;
    }
    // Returns at once because *error is already set; the code after the loop would overwrite it
    // with a text made from errno.
    if (!CheckStoreFile(path, st, error)) return -1;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // This open() has no O_CREAT, so a file removed since lstat() shows up as ENOENT and the
      // next pass creates it.
      if (errno == ENOENT) continue;
      break;
    }
    struct stat opened;
    // The file opened must be the one checked.
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      close(fd);
      continue;
    }
    return fd;
  }
  // Reached when a link takes the file's place after lstat(): O_NOFOLLOW then makes open() fail
  // with ELOOP. A link already there is refused earlier, by CheckStoreFile.
  if (errno == ELOOP) {
    *error = "the store file " + path +
             " is a symbolic link, which the store never follows; put the file itself there, or remove the link";
  } else if (errno == EROFS) {
    *error = "cannot write " + path +
             ": the store directory is on a read-only file system; remount it writable or set MQLOCAL_STORE to a "
             "writable directory";
  } else {
    *error = "cannot open the store file " + path + ": " + ErrnoText(errno);
  }
  return -1;
}

}  // namespace mqlocal
