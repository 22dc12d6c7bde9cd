// A fixed-size file of the store directory mapped shared by every process
// that uses the store (the wake-up area, the write locks). DESIGN.md note 4.
#ifndef MQLOCAL_STORE_STORE_MAPPING_H
#define MQLOCAL_STORE_STORE_MAPPING_H

#include <sys/types.h>

#include <atomic>

namespace mqlocal {

// Gives the file `fd` every block of its first `size` bytes, so that no
// later touch of a mapped page can find the disk full. Where the file
// system cannot allocate, a `fresh` (empty) file is written out with zeros;
// an existing one is left as it is, since writing would undo what other
// processes keep in it. False with errno on failure.
bool AllocateInFull(int fd, off_t size, bool fresh);

// Owns the descriptor and the shared mapping of one such file. Every use of
// the mapping checks the file first (Attached): a file cut short would raise
// SIGBUS on its lost pages, so it is detached instead, for good.
class StoreMapping {
 public:
  // What each check looks at: the file's size alone (one ioctl), or its
  // size and its link count (one fstat), for the file whose removal tells
  // that the store was removed.
  enum class Watch { kSize, kSizeAndLinks };

  // Takes over `fd` and the `size` bytes mapped at `data`.
  StoreMapping(int fd, void* data, size_t size, Watch watch) : fd_(fd), data_(data), size_(size), watch_(watch) {}
  ~StoreMapping();
  StoreMapping(const StoreMapping&) = delete;
  StoreMapping& operator=(const StoreMapping&) = delete;

  void* data() const { return data_; }
  int fd() const { return fd_; }
  // True once a check found the file shorter than the mapping; makes no
  // system call.
  bool Detached() const { return detached_.load(std::memory_order_acquire); }
  // In a child of fork(): lets go of the open file description the parent
  // shares, both the inherited descriptor and the mapping, which holds it
  // too. Nothing of the file is used from then on.
  void CloseInChild();
  // The mapped file's device and inode, into *dev and *ino; false when they
  // cannot be told.
  bool Identity(dev_t* dev, ino_t* ino) const;

  // True while the file still holds the whole mapping. Once it is found
  // shorter, zero-filled private memory takes the mapping's place (a thread
  // already past its own check touches that instead) and this is false
  // from then on.
  bool Attached();
  // True once a check found the file unlinked: the store it belongs to was
  // removed. Makes no system call; reflects the latest Attached(). Always
  // false for a mapping that watches the size alone.
  bool Removed() const { return removed_.load(std::memory_order_acquire); }

 private:
  // The file's size now, and into *unlinked whether it lost its last link
  // (looked at only when watched); false when it cannot be told.
  bool Look(off_t* file_size, bool* unlinked) const;

  int fd_;
  void* data_;
  size_t size_;
  const Watch watch_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> removed_{false};
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_STORE_MAPPING_H
