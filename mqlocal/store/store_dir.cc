#include "store/store_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mqlocal {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// mkdir -p with mode 0700 for every directory it creates.
bool MakeDirectories(const std::string& dir, std::string* error) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create the store directory " + prefix + ": " + ErrnoText(errno);
      return false;
    }
  }
  return true;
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
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error = "cannot resolve the relative store directory " + path + ": " + ErrnoText(errno);
      return false;
    }
    path = std::string(cwd) + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  *dir = std::move(path);
  return true;
}

HRESULT PrepareStoreDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !MakeDirectories(dir, error)) {
      if (error->empty()) *error = "cannot use the store directory " + dir + ": " + ErrnoText(errno);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    if (stat(dir.c_str(), &st) != 0) {
      *error = "cannot use the store directory " + dir + ": " + ErrnoText(errno);
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the store path " + dir + " is not a directory";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    *error = "the store directory " + dir + " is not writable by this user: " + ErrnoText(errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return MQ_OK;
}

int OpenStoreFile(const std::string& dir, const char* name, std::string* error) {
  std::string path = dir + "/" + name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) *error = "cannot open " + path + ": " + ErrnoText(errno);
  return fd;
}

}  // namespace mqlocal
