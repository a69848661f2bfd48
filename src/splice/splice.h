// What a codec for a large file (a raw photo, a video) answers instead of a new file: a plan of
// the new file as ranges of the old one, copied unchanged, and the new bytes between them. The
// codec reads only the regions it needs through Source; the tagger carries the plan out (with
// the kernel copying the ranges), so memory follows the metadata's size, never the file's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace lodemark::splice {

// Random access to the bytes of one file, as they are while a codec looks at it.
class Source {
 public:
  virtual ~Source() = default;
  // The file's size when the source was made; no read reaches past it.
  virtual std::uint64_t size() const = 0;
  // Fills out with the bytes from offset on. Errors: a range past size() ("read <name>: range
  // <offset>+<length> past the end at <size>"), or the read failing.
  virtual Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // The bytes from offset on, length of them; the same errors as ReadAt.
  Result<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t length) const;
};

// A file open for reading; name is for messages only. The descriptor stays the caller's.
class FdSource final : public Source {
 public:
  FdSource(int fd, std::uint64_t size, std::string name)
      : fd_(fd), size_(size), name_(std::move(name)) {}
  std::uint64_t size() const override { return size_; }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  int fd_;
  std::uint64_t size_;
  std::string name_;
};

// Bytes held in memory (tests, fuzzers); the caller keeps them alive.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// One stretch of the new file: either length bytes of the old file from offset on, or bytes.
struct Piece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> bytes;
  bool copied = false;  // true: the old file's range; false: bytes

  static Piece Copy(std::uint64_t offset, std::uint64_t length);
  static Piece Bytes(std::vector<std::uint8_t> bytes);
  std::uint64_t size() const { return copied ? length : bytes.size(); }
};

// The new file, piece after piece.
struct Plan {
  std::vector<Piece> pieces;

  // Appends a range of the old file, merged into the previous piece when it continues it;
  // an empty range adds nothing.
  void Copy(std::uint64_t offset, std::uint64_t length);
  // Appends new bytes, merged into previous new bytes; none adds nothing.
  void Add(std::span<const std::uint8_t> bytes);
  std::uint64_t size() const;
  // True when the plan is the old file of size old_size unchanged, range for range.
  bool Unchanged(std::uint64_t old_size) const;
};

// The new file in memory, for tests and fuzzers: the plan applied to old. Errors: a copied
// range that old does not hold.
Result<std::vector<std::uint8_t>> Apply(const Plan& plan, std::span<const std::uint8_t> old);

}  // namespace lodemark::splice
