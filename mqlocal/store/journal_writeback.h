// Starts the disk write of a queue file's journal (its -wal) while the
// journal grows, a piece at a time, without waiting for it.
//
// A queue file's commits do not sync (synchronous=NORMAL); its checkpoint
// does, under the queue's write lock. Left to itself the kernel keeps the
// journal's last two megabytes dirty until then, and the checkpoint's sync
// writes them all while every writer of the queue waits for it. Started as
// the journal grows, those writes are on the disk, or on their way, by the
// time of the sync, which then has a piece at most left to write (DESIGN.md
// note 14).
#ifndef MQLOCAL_STORE_JOURNAL_WRITEBACK_H
#define MQLOCAL_STORE_JOURNAL_WRITEBACK_H

#include <atomic>
#include <mutex>
#include <string>

namespace mqlocal {

class JournalWriteback {
 public:
  // How many journal frames (pages, with their headers) are written between
  // two starts: 256 KiB of 8 KiB pages, a few commits' worth, so that the
  // system call is made once for many commits.
  static constexpr int kFramesPerStart = 32;

  explicit JournalWriteback(std::string journal_path) : journal_path_(std::move(journal_path)) {}
  ~JournalWriteback();
  JournalWriteback(const JournalWriteback&) = delete;
  JournalWriteback& operator=(const JournalWriteback&) = delete;

  // After a commit that left `frames` frames in the journal: once
  // kFramesPerStart more have come since the last start, starts writing the
  // journal's dirty pages to the disk. Fewer frames than at the last start
  // mean the journal began again from its start. Safe from any thread; a
  // journal that cannot be opened is left to the kernel.
  void AfterCommit(int frames);

  // How many starts this object made (for tests).
  int starts() const { return starts_.load(std::memory_order_relaxed); }

 private:
  const std::string journal_path_;
  std::atomic<int> frames_at_last_start_{0};
  std::atomic<int> starts_{0};
  std::mutex mutex_;  // guards fd_ and open_failed_
  int fd_ = -1;
  bool open_failed_ = false;
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_JOURNAL_WRITEBACK_H
