// Reads a fuzzer's bytes as a stream of small values. Once the bytes run out
// every read gives zero, so a target never has to check what is left.
#ifndef TAMBRO_FUZZ_FUZZ_INPUT_H
#define TAMBRO_FUZZ_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return uint16_t(Byte() | (Byte() << 8)); }
  uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
  bool Bit() { return Byte() & 1; }

  // Copies up to `n` of the remaining bytes to `out`; returns how many.
  size_t Take(void* out, size_t n) {
    size_t k = n < size_ - pos_ ? n : size_ - pos_;
    if (k > 0) std::memcpy(out, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  size_t Remaining() const { return size_ - pos_; }
  const uint8_t* Rest() const { return data_ + pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

#endif  // TAMBRO_FUZZ_FUZZ_INPUT_H
