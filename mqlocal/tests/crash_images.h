// The disk images a power cut could leave of a store directory, built from
// the directory's state when the recording began and the trace the crash
// recorder wrote (crash_trace.h).
//
// A cut at point k keeps the first k events. What survives it:
// - strict: a file's content and size as of its last fsync or fdatasync
//   (before any, as the recording found it, or empty for a file made
//   since); the directory's names as of its last sync;
// - random: the strict image, then a random prefix of the name changes made
//   since the directory's last sync (a journaling file system commits them
//   in order), and a random subset of each file's writes since its last
//   sync, in pieces of a page, applied in their order, with each cut or
//   allocation kept or not.
// Files written through shared mappings (SQLite's -shm, the runtime's wake
// and writelocks) hold what the trace cannot see; each image rebuilds them
// as a reboot would find them: removed, or all zeros at the size as of the
// cut's durable state, or at the size they last had.
#ifndef MQLOCAL_TESTS_CRASH_IMAGES_H
#define MQLOCAL_TESTS_CRASH_IMAGES_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace crash_test {

struct Event {
  uint8_t kind;  // crash_trace::Kind
  uint32_t pid;
  uint64_t ino;
  int64_t offset;
  std::string name;
  std::string data;
};

// Reads a trace file; false with *error when it is not one.
bool ReadTrace(const std::string& path, std::vector<Event>* events, std::string* error);

// The files of a directory (name to content) and the inode each name had.
struct DirectoryState {
  std::map<std::string, std::string> files;
  std::map<std::string, uint64_t> inodes;
};
// Reads every regular file of `dir`; false with *error on failure.
bool ReadDirectory(const std::string& dir, DirectoryState* state, std::string* error);

enum class Model { kStrict, kRandom };
// How an image rebuilds a file written through a shared mapping.
enum class Mapped { kRemoved, kZerosDurableSize, kZerosLastSize };

// True for the files whose content the trace cannot see.
bool IsMappedFile(const std::string& name);

class ImageBuilder {
 public:
  // `initial`: the directory as the recording found it, all of it durable;
  // `dir_ino`: the directory's own inode, whose syncs make its names durable.
  ImageBuilder(const DirectoryState& initial, uint64_t dir_ino);

  // Applies the next event of the trace.
  void Apply(const Event& e);

  // The image of a cut after the events applied so far.
  std::map<std::string, std::string> Image(Model model, uint64_t seed, Mapped mapped) const;

  // The name the file of inode `ino` has now; empty when it has none.
  std::string NameOf(uint64_t ino) const;

 private:
  struct Change {
    enum Type { kWrite, kTruncate, kExtend } type;
    int64_t offset;    // or size
    std::string data;  // kWrite
  };
  struct File {
    std::string durable;
    std::string current;
    std::vector<Change> pending;  // since the last sync
    bool ever_synced = false;
  };
  // Names that one call set (file index) or removed (-1), together.
  using NameChange = std::vector<std::pair<std::string, int>>;

  int FileOf(uint64_t ino) const;
  void ChangeNames(const NameChange& change);

  std::vector<File> files_;
  std::map<uint64_t, int> by_ino_;
  std::map<std::string, int> durable_names_, current_names_;
  std::vector<NameChange> pending_names_;
  uint64_t dir_ino_;
};

// Writes an image into `dir` (made 0700; files 0600), as the runtime would
// find it; false with *error on failure.
bool WriteImage(const std::string& dir, const std::map<std::string, std::string>& image, std::string* error);

}  // namespace crash_test

#endif  // MQLOCAL_TESTS_CRASH_IMAGES_H
