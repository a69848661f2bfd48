#include "isobmff/isobmff.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "fix/fix.h"

namespace lodemark::isobmff {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t FourCC(const char (&s)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(s[3])};
}

constexpr std::uint32_t kMoov = FourCC("moov");
constexpr std::uint32_t kMoof = FourCC("moof");
constexpr std::uint32_t kMvex = FourCC("mvex");
constexpr std::uint32_t kCmov = FourCC("cmov");
constexpr std::uint32_t kTrak = FourCC("trak");
constexpr std::uint32_t kMdia = FourCC("mdia");
constexpr std::uint32_t kMinf = FourCC("minf");
constexpr std::uint32_t kStbl = FourCC("stbl");
constexpr std::uint32_t kStco = FourCC("stco");
constexpr std::uint32_t kCo64 = FourCC("co64");
constexpr std::uint32_t kSaio = FourCC("saio");
constexpr std::uint32_t kUdta = FourCC("udta");
constexpr std::uint32_t kMeta = FourCC("meta");
constexpr std::uint32_t kKeys = FourCC("keys");
constexpr std::uint32_t kIlst = FourCC("ilst");
constexpr std::uint32_t kMdta = FourCC("mdta");
constexpr std::uint32_t kLoci = FourCC("loci");
constexpr std::uint32_t kFree = FourCC("free");
constexpr std::uint32_t kMvhd = FourCC("mvhd");
constexpr std::uint32_t kSkip = FourCC("skip");
constexpr std::uint32_t kXyz = 0xA978797A;  // "©xyz", the copyright sign in Mac Roman

constexpr std::string_view kLocationKey = "com.apple.quicktime.location.ISO6709";

// The language of ©xyz's text: "eng" packed into three 5-bit letters, as camera phones write it.
constexpr std::uint16_t kXyzLanguage = 0x15C7;
// loci's language says in which language its name and notes are. Both are empty, so the code
// for "undetermined" is the true one.
constexpr std::uint16_t kUndetermined = 0x55C4;
constexpr double kMaxAltitude = 32767;  // loci holds it as signed 16.16 fixed point

// Every number in a box is big-endian.
constexpr ByteOrder kBig = ByteOrder::kBig;

void Append16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Append32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  Put32(kBig, b, v);
  out.insert(out.end(), b, b + 4);
}

// One box: where its header starts (in the file, or in the movie box's bytes), its whole size
// and its header's length.
struct Box {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t header = 8;  // 16 with a 64-bit size
  bool to_end = false;       // size 0: the box runs to the end of the file
  std::uint64_t body() const { return offset + header; }
  std::uint64_t end() const { return offset + size; }
};

enum class Problem { kNone, kPastEnd, kBelowHeader, kZero };

// Reads the box header at `at` from h, the bytes from `at` on (at least 8, and 16 when that many
// lie before limit); the box must end by limit. Size 0 runs to limit when zero_to_end.
Problem ParseHeader(std::span<const std::uint8_t> h, std::uint64_t at, std::uint64_t limit,
                    bool zero_to_end, Box* box) {
  box->offset = at;
  box->type = Get32(kBig, &h[4]);
  box->header = 8;
  box->to_end = false;
  const std::uint32_t size = Get32(kBig, &h[0]);
  if (size == 1) {
    if (h.size() < 16) return Problem::kPastEnd;
    box->header = 16;
    box->size = Get64(kBig, &h[8]);
  } else if (size == 0) {
    if (!zero_to_end) return Problem::kZero;
    box->to_end = true;
    box->size = limit - at;
  } else {
    box->size = size;
  }
  if (box->size < box->header) return Problem::kBelowHeader;
  if (box->size > limit - at) return Problem::kPastEnd;
  return Problem::kNone;
}

Error NoMoov() { return Error("no moov box (a recording cut off?)"); }
Error Fragmented() { return Error("fragmented movie"); }

Error HeaderError(Problem p, std::uint64_t at, bool top) {
  switch (p) {
    case Problem::kBelowHeader:
      return Error(fmt::format("box size below its header at {}", at));
    case Problem::kZero:
      return Error(fmt::format("box of size 0 inside the movie box at {}", at));
    default:
      return Error(
          fmt::format("box size past the end of {} at {}", top ? "the file" : "its parent", at));
  }
}

// The boxes one after another in m[begin, end), and where they stop: fewer than 8 bytes may
// follow them (QuickTime ends some lists with four zero bytes).
struct Children {
  std::vector<Box> boxes;
  std::uint64_t end = 0;
};

// strict: a malformed box is an error (its offset in the file is base + its offset in m);
// otherwise the list stops before it.
Result<Children> ChildrenOf(std::span<const std::uint8_t> m, std::uint64_t begin, std::uint64_t end,
                            std::uint64_t base, bool strict) {
  Children out;
  std::uint64_t at = begin;
  while (end - at >= 8) {
    Box box;
    const std::uint64_t n = end - at < 16 ? end - at : 16;
    Problem p = ParseHeader(m.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n)),
                            at, end, false, &box);
    if (p != Problem::kNone) {
      if (strict) return HeaderError(p, base + at, false);
      break;
    }
    out.boxes.push_back(box);
    at = box.end();
  }
  out.end = at;
  return out;
}

std::vector<Box> LooseChildren(std::span<const std::uint8_t> m, std::uint64_t begin,
                               std::uint64_t end) {
  return ChildrenOf(m, begin, end, 0, false)->boxes;
}

// The 1-based index of the location key in an 'mdta' keys box: version and flags, a count,
// then entries of a 32-bit size (counting itself), a namespace and the key's name.
std::optional<std::uint32_t> LocationKeyIndex(std::span<const std::uint8_t> m, const Box& keys) {
  std::uint64_t at = keys.body();
  if (keys.end() - at < 8) return std::nullopt;
  const std::uint32_t count = Get32(kBig, &m[static_cast<std::size_t>(at + 4)]);
  at += 8;
  for (std::uint32_t i = 1; i <= count && keys.end() - at >= 8; ++i) {
    const std::uint32_t size = Get32(kBig, &m[static_cast<std::size_t>(at)]);
    if (size < 8 || size > keys.end() - at) return std::nullopt;
    const std::uint32_t space = Get32(kBig, &m[static_cast<std::size_t>(at + 4)]);
    std::string_view name(reinterpret_cast<const char*>(&m[static_cast<std::size_t>(at + 8)]),
                          size - 8);
    if (space == kMdta && name == kLocationKey) return i;
    at += size;
  }
  return std::nullopt;
}

// Whether a metadata box holds a position: a ©xyz item, or the item of the location key.
bool MetaHasPosition(std::span<const std::uint8_t> m, const Box& meta) {
  std::uint64_t at = meta.body();
  // The ISO meta box is a full box, its version and flags (zero) before its children; the
  // QuickTime one starts with a child, whose size is never zero.
  if (meta.end() - at >= 4 && Get32(kBig, &m[static_cast<std::size_t>(at)]) == 0) at += 4;
  const std::vector<Box> children = LooseChildren(m, at, meta.end());
  std::optional<std::uint32_t> key;
  for (const Box& c : children) {
    if (c.type == kKeys && !key) key = LocationKeyIndex(m, c);
  }
  for (const Box& c : children) {
    if (c.type != kIlst) continue;
    for (const Box& item : LooseChildren(m, c.body(), c.end())) {
      if (item.type == kXyz || (key && item.type == *key)) return true;
    }
  }
  return false;
}

// A chunk offset table: its box and where its entries start, in the movie box's bytes.
struct Table {
  std::uint64_t box = 0;
  std::uint64_t entries = 0;
  std::uint32_t count = 0;
  bool wide = false;  // co64

  std::uint64_t Entry(std::span<const std::uint8_t> m, std::uint32_t i) const {
    const std::uint8_t* p =
        &m[static_cast<std::size_t>(entries + std::uint64_t{i} * (wide ? 8 : 4))];
    return wide ? Get64(kBig, p) : Get32(kBig, p);
  }
};

// What the check learns of a file: the movie box, read whole, and what writing needs of it.
struct Movie {
  std::uint64_t file_size = 0;
  Box moov;                 // in the file
  std::optional<Box> next;  // the top-level box right after moov
  bool fragmented = false;
  Bytes bytes;                 // the movie box
  std::uint64_t moov_end = 0;  // where moov's children end, in bytes
  std::optional<Box> udta;     // the first moov/udta, in bytes
  std::uint64_t udta_end = 0;  // where its children end
  std::vector<Table> tables;
  bool saio = false;
  bool compressed = false;
  bool tagged = false;
  std::uint64_t created = 0;  // the movie header's creation time, seconds since 1904
};

// The top-level boxes: where moov is, the box after it, and whether fragments follow.
Status WalkTopLevel(const splice::Source& file, Movie* mv) {
  const std::uint64_t size = file.size();
  mv->file_size = size;
  bool found = false;
  std::uint64_t at = 0;
  for (int count = 0; size - at >= 8; ++count) {
    if (count == kMaxTopLevelBoxes) {
      if (mv->fragmented) return Fragmented();
      return Error(fmt::format("more than {} top-level boxes", kMaxTopLevelBoxes));
    }
    std::array<std::uint8_t, 16> h{};
    const std::size_t n = size - at < 16 ? static_cast<std::size_t>(size - at) : 16;
    if (Status s = file.ReadAt(at, {h.data(), n}); !s) return s;
    Box box;
    Problem p = ParseHeader({h.data(), n}, at, size, true, &box);
    // A recording cut off leaves its media data's size beyond the end, and no moov.
    if (p == Problem::kPastEnd && !found && box.type != kMoov) return NoMoov();
    if (p != Problem::kNone) return HeaderError(p, at, true);
    if (box.type == kMoov) {
      if (found) return Error("more than one moov box");
      found = true;
      mv->moov = box;
    } else if (found && !mv->next) {
      mv->next = box;
    }
    if (box.type == kMoof) {
      mv->fragmented = true;
      // Fragments follow; what comes after does not matter.
      if (found) break;
    }
    at = box.end();
  }
  if (!found) return NoMoov();
  return {};
}

// The stco and co64 tables of a track, under mdia/minf/stbl.
Status FindTables(std::span<const std::uint8_t> m, const Box& trak, std::uint64_t base, Movie* mv) {
  std::vector<Box> level{trak};
  for (std::uint32_t type : {kMdia, kMinf, kStbl}) {
    std::vector<Box> below;
    for (const Box& b : level) {
      Result<Children> c = ChildrenOf(m, b.body(), b.end(), base, true);
      if (!c) return std::move(c).error();
      for (const Box& child : c->boxes) {
        if (child.type == type) below.push_back(child);
      }
    }
    level = std::move(below);
  }
  for (const Box& stbl : level) {
    Result<Children> c = ChildrenOf(m, stbl.body(), stbl.end(), base, true);
    if (!c) return std::move(c).error();
    for (const Box& b : c->boxes) {
      if (b.type == kSaio) mv->saio = true;
      if (b.type != kStco && b.type != kCo64) continue;
      Table t;
      t.box = b.offset;
      t.wide = b.type == kCo64;
      const std::uint64_t room = b.size - b.header;
      if (room < 8) {
        return Error(
            fmt::format("chunk offset table past the end of its box at {}", base + b.offset));
      }
      t.count = Get32(kBig, &m[static_cast<std::size_t>(b.body() + 4)]);
      t.entries = b.body() + 8;
      if (std::uint64_t{t.count} > (room - 8) / (t.wide ? 8 : 4)) {
        return Error(
            fmt::format("chunk offset table past the end of its box at {}", base + b.offset));
      }
      mv->tables.push_back(t);
    }
  }
  return {};
}

// The creation time a movie header states: after version and flags, 32 bits in version 0 and
// 64 bits in version 1. 0 when the box is too short for it.
std::uint64_t CreationTime(std::span<const std::uint8_t> m, const Box& mvhd) {
  const std::uint64_t room = mvhd.size - mvhd.header;
  if (room < 8) return 0;
  const std::uint8_t* body = &m[static_cast<std::size_t>(mvhd.body())];
  if (body[0] == 1) return room < 12 ? 0 : Get64(kBig, body + 4);
  return Get32(kBig, body + 4);
}

// Reads moov and walks what the check and the writer need of it.
Status ParseMovie(const splice::Source& file, Movie* mv) {
  if (mv->moov.size > kMaxMovieBox) {
    return Error(fmt::format("movie box too large: {} bytes, at most {} are read", mv->moov.size,
                             kMaxMovieBox));
  }
  Result<Bytes> bytes = file.Read(mv->moov.offset, mv->moov.size);
  if (!bytes) return std::move(bytes).error();
  mv->bytes = std::move(*bytes);
  std::span<const std::uint8_t> m = mv->bytes;
  const std::uint64_t base = mv->moov.offset;

  Result<Children> top = ChildrenOf(m, mv->moov.header, mv->bytes.size(), base, true);
  if (!top) return std::move(top).error();
  mv->moov_end = top->end;
  for (const Box& b : top->boxes) {
    if (b.type == kMvex) mv->fragmented = true;
    if (b.type == kCmov) mv->compressed = true;
    if (b.type == kMeta && MetaHasPosition(m, b)) mv->tagged = true;
    if (b.type == kMvhd && mv->created == 0) mv->created = CreationTime(m, b);
    if (b.type == kTrak) {
      if (Status s = FindTables(m, b, base, mv); !s) return s;
    }
    if (b.type != kUdta) continue;
    Result<Children> c = ChildrenOf(m, b.body(), b.end(), base, true);
    if (!c) return std::move(c).error();
    if (!mv->udta) {
      mv->udta = b;
      mv->udta_end = c->end;
    }
    for (const Box& child : c->boxes) {
      if (child.type == kXyz || child.type == kLoci) mv->tagged = true;
      if (child.type == kMeta && MetaHasPosition(m, child)) mv->tagged = true;
    }
  }
  return {};
}

// Why the media data after moov cannot move by growth bytes; empty when it can.
std::string ShiftProblem(const Movie& mv, std::uint64_t growth) {
  if (mv.saio) return "sample auxiliary offsets (saio) would need moving";
  const std::uint64_t end = mv.moov.end();
  for (const Table& t : mv.tables) {
    const std::uint64_t max = t.wide ? std::numeric_limits<std::uint64_t>::max() : 0xFFFFFFFF;
    for (std::uint32_t i = 0; i < t.count; ++i) {
      const std::uint64_t e = t.Entry(mv.bytes, i);
      if (e >= end && e > max - growth) {
        return fmt::format("chunk offset past 4 GiB after moving the media data ({} at {})",
                           t.wide ? "co64" : "stco", mv.moov.offset + t.box);
      }
    }
  }
  return "";
}

bool IsFree(const std::optional<Box>& b) { return b && (b->type == kFree || b->type == kSkip); }

// Whether the box after moov takes growth bytes: removed whole, or shrunk keeping its header.
bool Absorbs(const Movie& mv, std::uint64_t growth) {
  if (!IsFree(mv.next)) return false;
  return mv.next->size == growth ||
         (mv.next->size > growth && mv.next->size - growth >= mv.next->header);
}

bool Valid(const Location& loc) {
  return fix::OnEarth(loc.lat, loc.lon) &&
         (!loc.has_alt || (std::isfinite(loc.alt) && std::fabs(loc.alt) <= kMaxAltitude));
}

std::uint32_t Fixed16(double v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(v * 65536)));
}

// ©xyz, then loci.
Bytes PositionBoxes(const Location& loc) {
  const std::string text = Iso6709(loc);
  Bytes out;
  Append32(out, static_cast<std::uint32_t>(12 + text.size()));
  Append32(out, kXyz);
  Append16(out, static_cast<std::uint16_t>(text.size()));
  Append16(out, kXyzLanguage);
  out.insert(out.end(), text.begin(), text.end());

  constexpr std::string_view kEarth{"earth\0", 6};
  Append32(out, 8 + 4 + 2 + 1 + 1 + 12 + kEarth.size() + 1);
  Append32(out, kLoci);
  Append32(out, 0);  // version, flags
  Append16(out, kUndetermined);
  out.push_back(0);  // name: empty
  out.push_back(0);  // role: where it was shot
  Append32(out, Fixed16(loc.lon));
  Append32(out, Fixed16(loc.lat));
  Append32(out, Fixed16(loc.has_alt ? loc.alt : 0));
  out.insert(out.end(), kEarth.begin(), kEarth.end());
  out.push_back(0);  // notes: empty
  return out;
}

std::uint64_t Growth(const Movie& mv, const Location& loc) {
  return PositionBoxes(loc).size() + (mv.udta ? 0 : 8);
}

// The longest growth any valid position gives.
std::uint64_t MaxGrowth(const Movie& mv) {
  return Growth(mv, {.lat = -90, .lon = -180, .alt = -kMaxAltitude, .has_alt = true});
}

// The check: the movie walked, and every refusal that does not depend on the position.
Result<Movie> Analyse(const splice::Source& file) {
  Movie mv;
  if (Status s = WalkTopLevel(file, &mv); !s) return std::move(s).error();
  if (Status s = ParseMovie(file, &mv); !s) return std::move(s).error();
  if (mv.tagged) return mv;
  if (mv.fragmented) return Fragmented();
  if (mv.compressed) return Error("compressed movie box");
  for (const Table& t : mv.tables) {
    for (std::uint32_t i = 0; i < t.count; ++i) {
      const std::uint64_t e = t.Entry(mv.bytes, i);
      if (e >= mv.moov.offset && e < mv.moov.end()) {
        return Error(
            fmt::format("chunk offset inside the movie box at {}", mv.moov.offset + t.box));
      }
    }
  }
  // Decided for the longest position, and only when no free box takes any growth up to it.
  const std::uint64_t most = MaxGrowth(mv);
  const bool takes_any = IsFree(mv.next) && mv.next->size >= mv.next->header &&
                         mv.next->size - mv.next->header >= most;
  if (mv.moov.end() < mv.file_size && !takes_any) {
    if (std::string why = ShiftProblem(mv, most); !why.empty()) return Error(why);
  }
  return mv;
}

// The header of a box of the given size, in the form of `like`'s.
Bytes Header(const Box& like, std::uint64_t size) {
  Bytes out(like.header);
  if (like.header == 16) {
    Put32(kBig, &out[0], 1);
    Put64(kBig, &out[8], size);
  } else {
    Put32(kBig, &out[0], like.to_end ? 0 : static_cast<std::uint32_t>(size));
  }
  Put32(kBig, &out[4], like.type);
  return out;
}

// A size field of a box in m rewritten; an 8-byte header whose size was 0 gets the size itself.
void SetSize(Bytes& m, const Box& box, std::uint64_t size) {
  if (box.header == 16) {
    Put64(kBig, &m[static_cast<std::size_t>(box.offset + 8)], size);
  } else {
    Put32(kBig, &m[static_cast<std::size_t>(box.offset)], static_cast<std::uint32_t>(size));
  }
}

// The new movie box: chunk offsets past moov moved by shift, boxes added to udta.
Bytes NewMovie(const Movie& mv, const Bytes& boxes, std::uint64_t shift) {
  Bytes m = mv.bytes;
  if (shift != 0) {
    for (const Table& t : mv.tables) {
      for (std::uint32_t i = 0; i < t.count; ++i) {
        const std::uint64_t e = t.Entry(m, i);
        if (e < mv.moov.end()) continue;
        auto* p = &m[static_cast<std::size_t>(t.entries + std::uint64_t{i} * (t.wide ? 8 : 4))];
        if (t.wide) {
          Put64(kBig, p, e + shift);
        } else {
          Put32(kBig, p, static_cast<std::uint32_t>(e + shift));
        }
      }
    }
  }
  Bytes insert;
  std::uint64_t at = 0;
  if (mv.udta) {
    SetSize(m, *mv.udta, mv.udta->size + boxes.size());
    at = mv.udta_end;
  } else {
    Box udta{.type = kUdta};
    insert = Header(udta, 8 + boxes.size());
    at = mv.moov_end;
  }
  insert.insert(insert.end(), boxes.begin(), boxes.end());
  Box moov = mv.moov;
  moov.offset = 0;
  SetSize(m, moov, moov.size + insert.size());

  Bytes out;
  out.reserve(m.size() + insert.size());
  const auto split = m.begin() + static_cast<std::ptrdiff_t>(at);
  out.insert(out.end(), m.begin(), split);
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), split, m.end());
  return out;
}

}  // namespace

std::string Iso6709(const Location& loc) {
  // A value that rounds to zero is written "+", never "-00.00000".
  auto signed_fixed = [](double v, int width, int decimals) {
    std::string s = fmt::format("{:+0{}.{}f}", v, width, decimals);
    if (s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s[0] = '+';
    return s;
  };
  std::string text = signed_fixed(loc.lat, 9, 5) + signed_fixed(loc.lon, 10, 5);
  if (loc.has_alt) text += signed_fixed(loc.alt, 0, 3);
  return text + "/";
}

Result<bool> HasPosition(const splice::Source& file) {
  Result<Movie> mv = Analyse(file);
  if (!mv) return std::move(mv).error();
  return mv->tagged;
}

Result<Metadata> ReadMetadata(const splice::Source& file) {
  Result<Movie> mv = Analyse(file);
  if (!mv) return std::move(mv).error();
  Metadata out{.tagged = mv->tagged, .created = std::nullopt};
  // From 1904-01-01 to 1970-01-01; a time beyond what the clock counts is not stated either.
  constexpr std::int64_t kFrom1904 = 2082844800;
  if (mv->created != 0 && mv->created < (std::uint64_t{1} << 62)) {
    out.created = std::chrono::sys_seconds{
        std::chrono::seconds{static_cast<std::int64_t>(mv->created) - kFrom1904}};
  }
  return out;
}

Result<splice::Plan> SetPosition(const splice::Source& file, const Location& loc) {
  if (!Valid(loc)) return Error("invalid coordinates");
  Result<Movie> analysed = Analyse(file);
  if (!analysed) return std::move(analysed).error();
  const Movie& mv = *analysed;
  if (mv.tagged) return Error("already tagged");

  const Bytes boxes = PositionBoxes(loc);
  const std::uint64_t growth = Growth(mv, loc);
  const bool absorbed = Absorbs(mv, growth);
  const bool moves = !absorbed && mv.moov.end() < mv.file_size;
  if (moves) {
    if (std::string why = ShiftProblem(mv, growth); !why.empty()) return Error(why);
  }

  splice::Plan plan;
  plan.Copy(0, mv.moov.offset);
  plan.Add(NewMovie(mv, boxes, moves ? growth : 0));
  std::uint64_t rest = mv.moov.end();
  if (absorbed) {
    const Box& free = *mv.next;
    if (free.size == growth) {
      rest = free.end();
    } else {
      plan.Add(Header(free, free.size - growth));
      rest = free.offset + growth + free.header;
    }
  }
  plan.Copy(rest, mv.file_size - rest);
  return plan;
}

}  // namespace lodemark::isobmff
