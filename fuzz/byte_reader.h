// The fuzz input read one byte at a time; past its end every byte reads as 0,
// so any input, however short, drives a whole run.
#ifndef TAVREL_FUZZ_BYTE_READER_H_
#define TAVREL_FUZZ_BYTE_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  std::uint8_t next() { return done() ? 0 : data_[at_++]; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace tavrel

#endif  // TAVREL_FUZZ_BYTE_READER_H_
