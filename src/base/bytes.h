// Bounds-checked reading of untrusted bytes, and numbers in either byte order: TIFF files say
// theirs, ISO base media files are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lodemark {

enum class ByteOrder { kLittle, kBig };

inline std::uint16_t Get16(ByteOrder order, const std::uint8_t* p) {
  return order == ByteOrder::kLittle ? static_cast<std::uint16_t>(p[0] | p[1] << 8)
                                     : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t Get32(ByteOrder order, const std::uint8_t* p) {
  std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
  return order == ByteOrder::kLittle ? b0 | b1 << 8 | b2 << 16 | b3 << 24
                                     : b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

inline std::uint64_t Get64(ByteOrder order, const std::uint8_t* p) {
  const std::uint64_t first = Get32(order, p), second = Get32(order, p + 4);
  return order == ByteOrder::kLittle ? second << 32 | first : first << 32 | second;
}

inline void Put16(ByteOrder order, std::uint8_t* p, std::uint16_t v) {
  if (order == ByteOrder::kLittle) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  } else {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
}

inline void Put32(ByteOrder order, std::uint8_t* p, std::uint32_t v) {
  if (order == ByteOrder::kLittle) {
    Put16(order, p, static_cast<std::uint16_t>(v));
    Put16(order, p + 2, static_cast<std::uint16_t>(v >> 16));
  } else {
    Put16(order, p, static_cast<std::uint16_t>(v >> 16));
    Put16(order, p + 2, static_cast<std::uint16_t>(v));
  }
}

inline void Put64(ByteOrder order, std::uint8_t* p, std::uint64_t v) {
  const auto high = static_cast<std::uint32_t>(v >> 32), low = static_cast<std::uint32_t>(v);
  Put32(order, p, order == ByteOrder::kLittle ? low : high);
  Put32(order, p + 4, order == ByteOrder::kLittle ? high : low);
}

// A read position in a span. Every read checks remaining() first; a read that does not fit
// returns nullopt and leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data, ByteOrder order = ByteOrder::kBig)
      : data_(data), order_(order) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // Moves to an absolute position; false (and no move) when it lies beyond the end.
  bool Seek(std::size_t pos) {
    if (pos > data_.size()) return false;
    pos_ = pos;
    return true;
  }

  std::optional<std::uint8_t> U8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> U16() {
    if (remaining() < 2) return std::nullopt;
    auto v = Get16(order_, data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> U32() {
    if (remaining() < 4) return std::nullopt;
    auto v = Get32(order_, data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> Bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::span<const std::uint8_t> data_;
  ByteOrder order_;
  std::size_t pos_ = 0;
};

}  // namespace lodemark
