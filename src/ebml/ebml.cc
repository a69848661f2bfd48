#include "ebml/ebml.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lodemark::ebml {
namespace {

// Element IDs as the format writes them, length marker included.
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kDateUtc = 0x4461;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;

// DateUTC counts from 2001-01-01 00:00:00 UTC.
constexpr std::chrono::sys_seconds kMillennium{std::chrono::seconds(978307200)};
constexpr std::uint64_t kDefaultTimestampScale = 1'000'000;  // nanoseconds per tick
// Lengths beyond this are taken as damage rather than a recording (about 317 years).
constexpr double kMaxLengthSeconds = 1e10;

// The longest element header: a 4-byte ID and an 8-byte size.
constexpr std::size_t kMaxHeaderBytes = 12;

// One element's header: its ID, where its data starts and how long that is. An element of
// unknown size runs to the end of its parent.
struct Element {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t data = 0;
  std::uint64_t size = 0;
  bool unknown = false;
  std::uint64_t end() const { return data + size; }
};

enum class Problem { kNone, kCut, kMalformed, kPastParent };

// The length in bytes of the variable-length integer whose first byte is first: 1 to max, or 0
// when its length marker lies beyond max (a first byte of 0 marks none at all).
std::size_t VintLength(std::uint8_t first, std::size_t max) {
  if (first == 0) return 0;
  const std::size_t length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  return length <= max ? length : 0;
}

// Parses the header of the element at `at` from h, the bytes from `at` on (as many as lie
// before end, at most kMaxHeaderBytes); the element must end by end, the end of its parent.
Problem ParseHeader(std::span<const std::uint8_t> h, std::uint64_t at, std::uint64_t end,
                    Element* e) {
  if (h.empty()) return Problem::kCut;
  const std::size_t id_length = VintLength(h[0], 4);
  if (id_length == 0) return Problem::kMalformed;
  if (h.size() < id_length + 1) return Problem::kCut;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < id_length; ++i) id = id << 8 | h[i];
  // An ID whose value bits are all zeros or all ones is reserved.
  const std::uint32_t value_bits = id & ((std::uint32_t{1} << (7 * id_length)) - 1);
  if (value_bits == 0 || value_bits == (std::uint32_t{1} << (7 * id_length)) - 1) {
    return Problem::kMalformed;
  }
  const std::size_t size_length = VintLength(h[id_length], 8);
  if (size_length == 0) return Problem::kMalformed;
  if (h.size() < id_length + size_length) return Problem::kCut;
  std::uint64_t size = h[id_length] & ((0x80u >> (size_length - 1)) - 1);
  for (std::size_t i = 1; i < size_length; ++i) size = size << 8 | h[id_length + i];
  const std::uint64_t all_ones = (std::uint64_t{1} << (7 * size_length)) - 1;

  e->id = id;
  e->offset = at;
  e->data = at + id_length + size_length;
  e->unknown = size == all_ones;
  if (e->unknown) {
    e->size = end - e->data;
  } else {
    if (size > end - e->data) return Problem::kPastParent;
    e->size = size;
  }
  return Problem::kNone;
}

// Reads element headers from a file, within a bound on how many.
class Walker {
 public:
  explicit Walker(const splice::Source& file) : file_(file) {}

  // The header of the element at `at`, which must end by end (at most the file's size).
  // Problem::kCut also when at == end. A read error is returned as such.
  Result<Problem> Header(std::uint64_t at, std::uint64_t end, Element* e) {
    if (++headers_ > kMaxElements) return Problem::kMalformed;
    if (at >= end) return Problem::kCut;
    std::array<std::uint8_t, kMaxHeaderBytes> buffer;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
    const std::span<std::uint8_t> h(buffer.data(), n);
    if (Status s = file_.ReadAt(at, h); !s) return std::move(s).error();
    return ParseHeader(h, at, end, e);
  }

  // The data of a small element (at most 8 bytes), as an unsigned big-endian number.
  Result<std::uint64_t> Unsigned(const Element& e) {
    std::array<std::uint8_t, 8> b{};
    if (Status s = file_.ReadAt(e.data, std::span(b.data(), e.size)); !s) {
      return std::move(s).error();
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < e.size; ++i) v = v << 8 | b[i];
    return v;
  }

 private:
  const splice::Source& file_;
  int headers_ = 0;
};

Error NotMatroska() { return Error("not a WebM or Matroska file: no EBML header"); }

// The DocType as a message shows it: printable ASCII as it is, every other byte as \xHH.
std::string Shown(std::span<const std::uint8_t> text) {
  std::string out;
  for (std::uint8_t c : text.first(std::min<std::size_t>(text.size(), 64))) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 64) out += "...";
  return out;
}

// The DocType that the EBML header, held whole in h (its data starts at file offset base),
// names. Its children are walked in memory: the header is small and read at once.
Result<std::string> DocType(std::span<const std::uint8_t> h, std::uint64_t base) {
  std::uint64_t at = 0;
  int children = 0;
  while (at < h.size()) {
    if (++children > kMaxElements) return Error(fmt::format("EBML header malformed at {}", base));
    Element e;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(h.size() - at, 12));
    if (ParseHeader(h.subspan(static_cast<std::size_t>(at), n), at, h.size(), &e) !=
            Problem::kNone ||
        e.unknown) {
      return Error(fmt::format("EBML header malformed at {}", base + at));
    }
    if (e.id == kDocType) {
      std::span<const std::uint8_t> text =
          h.subspan(static_cast<std::size_t>(e.data), static_cast<std::size_t>(e.size));
      // A string may be padded with zero bytes.
      while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
      const std::string_view word(reinterpret_cast<const char*>(text.data()), text.size());
      if (word != "webm" && word != "matroska") {
        return Error("DocType \"" + Shown(text) + "\" is neither webm nor matroska");
      }
      return std::string(word);
    }
    at = e.end();
  }
  return Error("EBML header without a DocType");
}

// Info's DateUTC and Duration, into m. Malformed children end the reading with what was read.
Status ReadInfo(Walker& walker, const Element& info, Metadata* m) {
  std::optional<double> duration;
  std::uint64_t scale = kDefaultTimestampScale;
  std::uint64_t at = info.data;
  while (at < info.end()) {
    Element e;
    Result<Problem> p = walker.Header(at, info.end(), &e);
    if (!p) return std::move(p).error();
    if (*p != Problem::kNone || e.unknown) break;
    if (e.id == kDateUtc && (e.size == 8 || e.size == 0) && !m->made) {
      Result<std::uint64_t> v = walker.Unsigned(e);
      if (!v) return std::move(v).error();
      // Signed nanoseconds; whole seconds below, so that no year overflows.
      const std::int64_t nanos = static_cast<std::int64_t>(*v);
      std::int64_t seconds = nanos / 1'000'000'000;
      if (nanos % 1'000'000'000 < 0) --seconds;
      m->made = kMillennium + std::chrono::seconds(seconds);
    } else if (e.id == kTimestampScale && e.size >= 1 && e.size <= 8) {
      Result<std::uint64_t> v = walker.Unsigned(e);
      if (!v) return std::move(v).error();
      if (*v != 0) scale = *v;
    } else if (e.id == kDuration && (e.size == 4 || e.size == 8) && !duration) {
      Result<std::uint64_t> v = walker.Unsigned(e);
      if (!v) return std::move(v).error();
      if (e.size == 4) {
        duration = std::bit_cast<float>(static_cast<std::uint32_t>(*v));
      } else {
        duration = std::bit_cast<double>(*v);
      }
    }
    at = e.end();
  }
  if (duration) {
    const double seconds = *duration * static_cast<double>(scale) / 1e9;
    if (std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxLengthSeconds) {
      m->length = std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
  }
  return {};
}

}  // namespace

Result<Metadata> ReadMetadata(const splice::Source& file) {
  const std::uint64_t size = file.size();
  // The magic number first: what does not begin with it is some other kind of file, however
  // short; what does is a damaged header when it does not read.
  static constexpr std::uint8_t kMagic[] = {0x1A, 0x45, 0xDF, 0xA3};  // the EBML header's ID
  std::array<std::uint8_t, 4> magic{};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, magic.size()));
  if (Status s = file.ReadAt(0, std::span(magic.data(), n)); !s) return std::move(s).error();
  if (n == 0 || std::memcmp(magic.data(), kMagic, n) != 0) return NotMatroska();

  Walker walker(file);
  Element header;
  Result<Problem> p = walker.Header(0, size, &header);
  if (!p) return std::move(p).error();
  if (*p == Problem::kCut || *p == Problem::kPastParent) return Error("EBML header cut short");
  if (*p == Problem::kMalformed || header.unknown) return Error("EBML header malformed at 0");
  if (header.size > kMaxHeaderSize) {
    return Error(fmt::format("EBML header too large: {} bytes, at most {} are read", header.size,
                             kMaxHeaderSize));
  }
  Result<std::vector<std::uint8_t>> body = file.Read(header.data, header.size);
  if (!body) return std::move(body).error();
  Result<std::string> doc_type = DocType(*body, header.data);
  if (!doc_type) return std::move(doc_type).error();
  Metadata m{.doc_type = std::move(*doc_type), .made = std::nullopt, .length = std::nullopt};

  // The Segment comes next, after Void elements if any.
  Element segment;
  std::uint64_t at = header.end();
  for (;;) {
    Result<Problem> q = walker.Header(at, size, &segment);
    if (!q) return std::move(q).error();
    // A Segment whose size claims more than the file holds was cut short: read what is there.
    if (*q == Problem::kPastParent) {
      segment.size = size - segment.data;
      q = Problem::kNone;
    }
    if (*q != Problem::kNone) return Error("no Segment after the EBML header");
    if (segment.id == kSegment) break;
    if (segment.id != kVoid || segment.unknown) return Error("no Segment after the EBML header");
    at = segment.end();
  }

  // Info, after whatever comes first (SeekHead, Void, ...); media data means there is none.
  at = segment.data;
  while (at < segment.end()) {
    Element e;
    Result<Problem> q = walker.Header(at, segment.end(), &e);
    if (!q) return std::move(q).error();
    if (*q != Problem::kNone || e.id == kCluster) break;
    if (e.id == kInfo) {
      if (Status s = ReadInfo(walker, e, &m); !s) return std::move(s).error();
      break;
    }
    if (e.unknown) break;
    at = e.end();
  }
  return m;
}

}  // namespace lodemark::ebml
