/*
 * Replays a recorded trace over a snapshot of a directory and builds from it the contents a crash
 * could leave. ReadDirectory supplies the snapshot for an ImageBuilder and ReadTrace the events,
 * which go to Apply one by one in trace order. The builder holds each file's content and the name
 * table twice, durable and current, with a list of pending changes between the two that a sync
 * empties. Image is const and can be called between any two events, so one replay serves many cut
 * points and seeds. WriteImage puts a result on disk.
 */
#include "tests/crash_images.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/crash_trace.h"

namespace crash_test {
namespace {

constexpr int64_t kPiece = 4096;

// Bytes between the old end and `offset` become zeros, as in a file with a hole; bytes past the
// written range stay.
void WriteAt(std::string* content, int64_t offset, const char* data, size_t len) {
  if (content->size() < size_t(offset) + len) content->resize(size_t(offset) + len, '\0');
  std::memcpy(&(*content)[size_t(offset)], data, len);
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

bool ReadTrace(const std::string& path, std::vector<Event>* events, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string all = bytes.str();
  events->clear();
  size_t at = 0;
  while (at < all.size()) {
    crash_trace::RecordHeader h;
    if (all.size() - at < sizeof h) break;
    std::memcpy(&h, all.data() + at, sizeof h);
    // The length must equal the sum of its parts and fit in what is left, so the two substr calls
    // below stay inside this record and `at` moves on by at least a header each turn.
    if (h.length != sizeof h + h.name_len + h.data_len || all.size() - at < h.length) {
      *error = "the trace " + path + " has a broken record at byte " + std::to_string(at);
      return false;
    }
    Event e;
    e.kind = h.kind;
    e.pid = h.pid;
    e.ino = h.ino;
    e.offset = h.offset;
    e.name = all.substr(at + sizeof h, h.name_len);
    e.data = all.substr(at + sizeof h + h.name_len, h.data_len);
    events->push_back(std::move(e));
    at += h.length;
  }
  if (at != all.size()) {
    *error = "the trace " + path + " ends inside a record";
    return false;
  }
  return true;
}

bool ReadDirectory(const std::string& dir, DirectoryState* state, std::string* error) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *error = "cannot read " + dir + ": " + ErrnoText();
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so links are skipped along with directories, as is a
    // name that vanished since readdir returned it.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    state->files[name] = bytes.str();
    state->inodes[name] = st.st_ino;
  }
  closedir(d);
  return true;
}

bool IsMappedFile(const std::string& name) {
  return name == "wake" || name == "writelocks" || (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0);
}

ImageBuilder::ImageBuilder(const DirectoryState& initial, uint64_t dir_ino) : dir_ino_(dir_ino) {
  for (const auto& [name, content] : initial.files) {
    File f;
    f.durable = f.current = content;
    f.ever_synced = true;
    files_.push_back(std::move(f));
    int index = int(files_.size()) - 1;
    by_ino_[initial.inodes.at(name)] = index;
    durable_names_[name] = current_names_[name] = index;
  }
}

int ImageBuilder::FileOf(uint64_t ino) const {
  auto found = by_ino_.find(ino);
  return found == by_ino_.end() ? -1 : found->second;
}

std::string ImageBuilder::NameOf(uint64_t ino) const {
  int index = FileOf(ino);
  // An unknown inode gives index -1, which no name maps to because ChangeNames erases negative
  // entries, so the result is empty.
  for (const auto& [name, file] : current_names_) {
    if (file == index) return name;
  }
  return "";
}

void ImageBuilder::ChangeNames(const NameChange& change) {
  for (const auto& [name, file] : change) {
    if (file < 0) {
      current_names_.erase(name);
    } else {
      current_names_[name] = file;
    }
  }
  pending_names_.push_back(change);
}

void ImageBuilder::Apply(const Event& e) {
  switch (e.kind) {
    case crash_trace::kCreate: {
      // Two openers racing to create a file may both report it.
      auto named = current_names_.find(e.name);
      // A name that now stands for another inode doesn't match: it gets a fresh, empty File, and
      // the old one keeps its index for durable names that still refer to it.
      if (named != current_names_.end() && named->second == FileOf(e.ino)) return;
      files_.emplace_back();
      by_ino_[e.ino] = int(files_.size()) - 1;
      ChangeNames({{e.name, int(files_.size()) - 1}});
      return;
    }
    case crash_trace::kRename: {
      size_t nul = e.name.find('\0');
      std::string from = e.name.substr(0, nul), to = e.name.substr(nul + 1);
      auto named = current_names_.find(from);
      if (named == current_names_.end()) return;
      // Both halves go in as one NameChange, so a random cut keeps the whole rename or none of it.
      // The file keeps its index, and with it its pending writes.
      ChangeNames({{from, -1}, {to, named->second}});
      return;
    }
    case crash_trace::kUnlink:
      // Only the name goes. Until the directory is synced, durable_names_ can still bring the file
      // back in an image.
      if (current_names_.count(e.name)) ChangeNames({{e.name, -1}});
      return;
    case crash_trace::kSync:
      if (e.ino == dir_ino_) {
        // Syncing a file alone doesn't reach this: a new file's name stays out of a strict image
        // until the directory itself is synced.
        durable_names_ = current_names_;
        pending_names_.clear();
      } else if (int index = FileOf(e.ino); index >= 0) {
        File& f = files_[size_t(index)];
        f.durable = f.current;
        f.pending.clear();
        f.ever_synced = true;
      }
      return;
    case crash_trace::kWrite:
    case crash_trace::kTruncate:
    case crash_trace::kExtend: {
      int index = FileOf(e.ino);
      if (index < 0) return;  // a file the directory never named while recorded
      File& f = files_[size_t(index)];
      if (e.kind == crash_trace::kWrite) {
        WriteAt(&f.current, e.offset, e.data.data(), e.data.size());
        f.pending.push_back({Change::kWrite, e.offset, e.data});
      } else if (e.kind == crash_trace::kTruncate) {
        f.current.resize(size_t(e.offset), '\0');
        f.pending.push_back({Change::kTruncate, e.offset, ""});
      } else {
        // An extension never shrinks: with 8192 bytes present, one to 4096 leaves the content as
        // it is.
        if (f.current.size() < size_t(e.offset)) f.current.resize(size_t(e.offset), '\0');
        f.pending.push_back({Change::kExtend, e.offset, ""});
      }
      return;
    }
    default:  // marks, and disk writes started, change nothing durable
      return;
  }
}

std::map<std::string, std::string> ImageBuilder::Image(Model model, uint64_t seed, Mapped mapped) const {
  std::mt19937_64 random(seed);
  auto coin = [&] { return (random() & 1) != 0; };
  std::map<std::string, int> names = durable_names_;
  if (model == Model::kRandom) {
    // The count runs from none to all: three pending changes give 0, 1, 2 or 3.
    size_t kept = size_t(random() % (pending_names_.size() + 1));
    for (size_t i = 0; i < kept; ++i) {
      for (const auto& [name, file] : pending_names_[i]) {
        if (file < 0) {
          names.erase(name);
        } else {
          names[name] = file;
        }
      }
    }
  }
  std::map<std::string, std::string> image;
  for (const auto& [name, index] : names) {
    const File& f = files_[size_t(index)];
    std::string content = f.durable;
    if (model == Model::kRandom) {
      for (const Change& c : f.pending) {
        if (c.type == Change::kWrite) {
          int64_t end = c.offset + int64_t(c.data.size());
          for (int64_t at = c.offset; at < end;) {
            // Pieces end at page boundaries of the file, not of the write: 6000 bytes at offset
            // 3000 split into 3000-4096, 4096-8192 and 8192-9000, with a coin for each.
            int64_t piece_end = std::min(end, (at / kPiece + 1) * kPiece);
            if (coin()) WriteAt(&content, at, c.data.data() + (at - c.offset), size_t(piece_end - at));
            at = piece_end;
          }
        } else if (coin()) {
          if (c.type == Change::kTruncate) {
            content.resize(size_t(c.offset), '\0');
          } else if (content.size() < size_t(c.offset)) {
            content.resize(size_t(c.offset), '\0');
          }
        }
      }
    }
    // Tested only after the coins are drawn, so one seed gives the other files the same content
    // whichever `mapped` is chosen.
    if (IsMappedFile(name)) {
      if (mapped == Mapped::kRemoved) continue;
      content.assign(mapped == Mapped::kZerosLastSize ? f.current.size() : content.size(), '\0');
    }
    image[name] = std::move(content);
  }
  return image;
}

bool WriteImage(const std::string& dir, const std::map<std::string, std::string>& image, std::string* error) {
  // mkdir fails on an existing directory, so each image needs a new path; chmod then sets the mode
  // whatever the umask.
  if (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 0700) != 0) {
    *error = "cannot make " + dir + ": " + ErrnoText();
    return false;
  }
  for (const auto& [name, content] : image) {
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write counts as failure, and files already written stay behind.
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, content.data(), content.size()) == ssize_t(content.size());
    if (fd >= 0) close(fd);
    if (!ok) {
      *error = "cannot write " + path + ": " + ErrnoText();
      return false;
    }
  }
  return true;
}

}  // namespace crash_test
