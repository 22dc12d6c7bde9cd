#include "store/journal_writeback.h"

#include <fcntl.h>
#include <unistd.h>

namespace mqlocal {

JournalWriteback::~JournalWriteback() {
  if (fd_ >= 0) close(fd_);
}

void JournalWriteback::AfterCommit(int frames) {
  int last = frames_at_last_start_.load(std::memory_order_relaxed);
  if (frames < last) {
    frames_at_last_start_.store(0, std::memory_order_relaxed);
    last = 0;
  }
  if (frames < last + kFramesPerStart) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 && !open_failed_) {
    // A descriptor of its own: SQLite's is not reachable through its API.
    // Read access suffices to start the write of the file's pages.
    fd_ = open(journal_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    open_failed_ = fd_ < 0;
  }
  if (fd_ >= 0) {
    // Only starts the writes (no wait, no flush of the disk's cache): what
    // makes the journal durable stays the checkpoint's sync.
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    starts_.fetch_add(1, std::memory_order_relaxed);
  }
  frames_at_last_start_.store(frames, std::memory_order_relaxed);
}

}  // namespace mqlocal
