// Recordings built element by element, for the tests; and the promises ReadMetadata keeps on any
// input, checked alike by the tests and the fuzzer (so nothing here may need gtest). The reader
// here is the tests' own, written apart from the codec's: it walks the bytes in memory.
#pragma once

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_bytes.h"
#include "ebml/ebml.h"
#include "splice/splice.h"

namespace lodemark::ebml::test {

using ::lodemark::test::B;
using ::lodemark::test::Bytes;
using ::lodemark::test::Concat;

inline constexpr std::uint32_t kEbml = 0x1A45DFA3;
inline constexpr std::uint32_t kDocType = 0x4282;
inline constexpr std::uint32_t kSegment = 0x18538067;
inline constexpr std::uint32_t kSeekHead = 0x114D9B74;
inline constexpr std::uint32_t kVoid = 0xEC;
inline constexpr std::uint32_t kInfo = 0x1549A966;
inline constexpr std::uint32_t kTracks = 0x1654AE6B;
inline constexpr std::uint32_t kCluster = 0x1F43B675;
inline constexpr std::uint32_t kDateUtc = 0x4461;
inline constexpr std::uint32_t kDuration = 0x4489;
inline constexpr std::uint32_t kTimestampScale = 0x2AD7B1;

// The ID's bytes as written (its length follows from its first byte).
inline Bytes Id(std::uint32_t id) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty() || (id >> shift) != 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return out;
}
// A size in `length` bytes (0: the shortest that holds it).
inline Bytes Size(std::uint64_t size, int length = 0) {
  if (length == 0) {
    length = 1;
    while (length < 8 && size >= (std::uint64_t{1} << (7 * length)) - 1) ++length;
  }
  Bytes out(static_cast<std::size_t>(length));
  for (int i = length - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size);
    size >>= 8;
  }
  out[0] |= static_cast<std::uint8_t>(0x80 >> (length - 1));
  return out;
}
// The size "unknown": every value bit set, in `length` bytes.
inline Bytes UnknownSize(int length = 8) {
  Bytes out(static_cast<std::size_t>(length), 0xFF);
  out[0] = static_cast<std::uint8_t>(0xFF >> (length - 1));
  return out;
}
inline Bytes Element(std::uint32_t id, const Bytes& data) {
  return Concat({Id(id), Size(data.size()), data});
}
inline Bytes Unsized(std::uint32_t id, const Bytes& data) {
  return Concat({Id(id), UnknownSize(), data});
}
inline Bytes Uint(std::uint32_t id, std::uint64_t v, int length = 8) {
  Bytes data(static_cast<std::size_t>(length));
  for (int i = length - 1; i >= 0; --i) {
    data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return Element(id, data);
}
inline Bytes Float(std::uint32_t id, double v) { return Uint(id, std::bit_cast<std::uint64_t>(v)); }

// The EBML header as GStreamer's muxers write it (version, read version, DocType and its
// versions).
inline Bytes EbmlHeader(std::string_view doc_type) {
  const Bytes type = Concat({B(doc_type), Bytes{0}});
  return Element(
      kEbml, Concat({Uint(0x4286, 1, 1), Uint(0x42F7, 1, 1), Uint(0x42F2, 4, 1), Uint(0x42F3, 8, 1),
                     Element(kDocType, type), Uint(0x4287, 4, 1), Uint(0x4285, 2, 1)}));
}

// DateUTC for a moment in UTC.
inline Bytes DateUtc(std::chrono::sys_seconds t) {
  const std::int64_t since =
      (t - std::chrono::sys_seconds(std::chrono::seconds(978307200))).count();
  return Uint(kDateUtc, static_cast<std::uint64_t>(since * 1'000'000'000 + 123'456'789));
}

// What the tests' reader finds.
struct Found {
  bool refused = false;
  std::string doc_type;
  std::optional<std::chrono::sys_seconds> made;
  std::optional<std::chrono::seconds> length;
};

// The tests' reader: the same rules as ebml.h states them, by other means. Element headers are
// parsed in place, at most kMaxElements of them after the EBML header's children.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  Found Read() {
    Found f;
    static const Bytes kMagic = {0x1A, 0x45, 0xDF, 0xA3};
    const std::size_t n = std::min<std::size_t>(b_.size(), 4);
    if (n == 0 ||
        !std::equal(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(n), kMagic.begin())) {
      return Refused();
    }
    Head h = At(0, b_.size());
    if (!h.ok || h.unknown || h.size > kMaxHeaderSize) return Refused();
    // The header's children: DocType.
    std::optional<std::string> doc_type;
    std::uint64_t at = h.data;
    int children = 0;
    while (at < h.end() && !doc_type) {
      if (++children > kMaxElements) return Refused();
      Head c = Parse(at, h.end());
      if (!c.ok || c.unknown) return Refused();
      if (c.id == kDocType) {
        std::string text(reinterpret_cast<const char*>(&b_[at + (c.data - at)]), c.size);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        doc_type = text;
      }
      at = c.end();
    }
    if (!doc_type || (*doc_type != "webm" && *doc_type != "matroska")) return Refused();
    f.doc_type = *doc_type;

    at = h.end();
    Head segment;
    for (;;) {
      segment = At(at, b_.size(), /*clamp=*/true);
      if (!segment.ok) return Refused();
      if (segment.id == kSegment) break;
      if (segment.id != kVoid || segment.unknown) return Refused();
      at = segment.end();
    }
    for (at = segment.data; at < segment.end();) {
      Head e = At(at, segment.end());
      if (!e.ok || e.id == kCluster) break;
      if (e.id == kInfo) {
        ReadInfo(e, &f);
        break;
      }
      if (e.unknown) break;
      at = e.end();
    }
    return f;
  }

 private:
  struct Head {
    bool ok = false;
    std::uint32_t id = 0;
    std::uint64_t data = 0, size = 0;
    bool unknown = false;
    std::uint64_t end() const { return data + size; }
  };

  static Found Refused() {
    Found f;
    f.refused = true;
    return f;
  }

  // A header counted against the bound.
  Head At(std::uint64_t at, std::uint64_t end, bool clamp = false) {
    if (++count_ > kMaxElements) return {};
    return Parse(at, end, clamp);
  }

  Head Parse(std::uint64_t at, std::uint64_t end, bool clamp = false) const {
    Head h;
    std::uint64_t p = at;
    auto length = [&](int max) -> int {
      if (p >= end) return 0;
      const std::uint8_t first = b_[p];
      for (int len = 1; len <= max; ++len) {
        if (first & (0x80 >> (len - 1))) return len;
      }
      return 0;
    };
    const int id_len = length(4);
    if (id_len == 0 || end - p < static_cast<std::uint64_t>(id_len)) return h;
    for (int i = 0; i < id_len; ++i) h.id = h.id << 8 | b_[p + i];
    const std::uint32_t bits = h.id & ((1u << (7 * id_len)) - 1);
    if (bits == 0 || bits == (1u << (7 * id_len)) - 1) return h;
    p += id_len;
    const int size_len = length(8);
    if (size_len == 0 || end - p < static_cast<std::uint64_t>(size_len)) return h;
    std::uint64_t size = b_[p] & ((0x80 >> (size_len - 1)) - 1);
    for (int i = 1; i < size_len; ++i) size = size << 8 | b_[p + i];
    p += size_len;
    h.data = p;
    h.unknown = size == (std::uint64_t{1} << (7 * size_len)) - 1;
    if (h.unknown) {
      h.size = end - p;
    } else if (size > end - p) {
      if (!clamp) return h;
      h.size = end - p;
    } else {
      h.size = size;
    }
    h.ok = true;
    return h;
  }

  std::uint64_t Number(const Head& h) const {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < h.size; ++i) v = v << 8 | b_[h.data + i];
    return v;
  }

  void ReadInfo(const Head& info, Found* f) {
    std::optional<double> duration;
    double scale = 1e6;
    for (std::uint64_t at = info.data; at < info.end();) {
      Head e = At(at, info.end());
      if (!e.ok || e.unknown) break;
      if (e.id == kDateUtc && (e.size == 0 || e.size == 8) && !f->made) {
        const auto nanos = static_cast<std::int64_t>(Number(e));
        const auto seconds =
            std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(nanos));
        f->made = std::chrono::sys_seconds(std::chrono::seconds(978307200)) + seconds;
      } else if (e.id == kTimestampScale && e.size >= 1 && e.size <= 8 && Number(e) != 0) {
        scale = static_cast<double>(Number(e));
      } else if (e.id == kDuration && (e.size == 4 || e.size == 8) && !duration) {
        duration = e.size == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(Number(e)))
                               : std::bit_cast<double>(Number(e));
      }
      at = e.end();
    }
    if (duration) {
      const double seconds = *duration * scale / 1e9;
      if (std::isfinite(seconds) && seconds >= 0 && seconds <= 1e10) {
        f->length = std::chrono::seconds(static_cast<std::int64_t>(seconds));
      }
    }
  }

  std::span<const std::uint8_t> b_;
  int count_ = 0;
};

// A source that counts what is read through it, and notes a read past the end.
class CountingSource final : public splice::Source {
 public:
  explicit CountingSource(std::span<const std::uint8_t> bytes) : inner_(bytes) {}
  std::uint64_t size() const override { return inner_.size(); }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    ++reads_;
    bytes_ += out.size();
    if (offset > size() || out.size() > size() - offset) past_end_ = true;
    return inner_.ReadAt(offset, out);
  }
  mutable int reads_ = 0;
  mutable std::uint64_t bytes_ = 0;
  mutable bool past_end_ = false;

 private:
  splice::MemorySource inner_;
};

// The most ReadMetadata reads of any file: the magic number, the EBML header whole, and each
// element header with a value of up to 8 bytes.
inline constexpr std::uint64_t kMaxBytesRead = 4 + kMaxHeaderSize + kMaxElements * (12 + 8);

// The first promise of ebml.h that `in` breaks, described; empty when all hold. Beyond not
// crashing: no read past the end, no more than kMaxBytesRead bytes read, and the same verdict
// and values as the tests' reader.
inline std::string BrokenInvariant(std::span<const std::uint8_t> in) {
  CountingSource src(in);
  Result<Metadata> m = ReadMetadata(src);
  if (src.past_end_) return "a read past the end of the file";
  if (src.bytes_ > kMaxBytesRead) return "read " + std::to_string(src.bytes_) + " bytes";
  const Found want = Reader(in).Read();
  if (!m) {
    if (!want.refused) return "refused what the tests' reader reads: " + m.error().message();
    return "";
  }
  if (want.refused) return "read what the tests' reader refuses";
  if (m->doc_type != want.doc_type) return "another DocType: " + m->doc_type;
  if (m->made != want.made) return "another DateUTC";
  if (m->length != want.length) return "another Duration";
  return "";
}

}  // namespace lodemark::ebml::test
