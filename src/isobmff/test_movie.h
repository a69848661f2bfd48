// Movies built box by box, for the tests; and the promises SetPosition keeps on any input,
// checked alike by the tests and the fuzzer (so nothing here may need gtest). The box walker
// here is the tests' own, written apart from the codec's.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_bytes.h"
#include "isobmff/isobmff.h"
#include "splice/splice.h"

namespace lodemark::isobmff::test {

using ::lodemark::test::B;
using ::lodemark::test::Bytes;
using ::lodemark::test::Concat;

inline Bytes U16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes U64(std::uint64_t v) {
  return Concat({U32(static_cast<std::uint32_t>(v >> 32)), U32(static_cast<std::uint32_t>(v))});
}

inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::uint64_t at) {
  const auto i = static_cast<std::size_t>(at);
  return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 | std::uint32_t{b[i + 2]} << 8 |
         b[i + 3];
}
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::uint64_t at) {
  return std::uint64_t{Get32(b, at)} << 32 | Get32(b, at + 4);
}

// A box with an 8-byte header; type is four bytes ("\xA9xyz" for ©xyz).
inline Bytes Box(std::string_view type, const Bytes& body) {
  return Concat({U32(static_cast<std::uint32_t>(8 + body.size())), B(type), body});
}
// A box with a 64-bit size.
inline Bytes Box64(std::string_view type, const Bytes& body) {
  return Concat({U32(1), B(type), U64(16 + body.size()), body});
}
inline Bytes FullBox(std::string_view type, const Bytes& body) {
  return Box(type, Concat({U32(0), body}));
}

inline Bytes Stco(std::initializer_list<std::uint32_t> offsets) {
  Bytes body = U32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) body = Concat({body, U32(o)});
  return FullBox("stco", body);
}
inline Bytes Co64(std::initializer_list<std::uint64_t> offsets) {
  Bytes body = U32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) body = Concat({body, U64(o)});
  return FullBox("co64", body);
}
// A track whose sample table holds the given boxes (a chunk offset table among them).
inline Bytes Trak(const Bytes& stbl_children) {
  return Box("trak", Concat({Box("tkhd", Bytes(84, 1)),
                             Box("mdia", Concat({Box("mdhd", Bytes(24, 2)),
                                                 Box("minf", Box("stbl", stbl_children))}))}));
}
inline Bytes Mvhd() { return FullBox("mvhd", Bytes(96, 3)); }
inline Bytes Ftyp() { return Box("ftyp", B({"isom\0\0\x02\0isomiso2mp41", 20})); }

// A box as the tests' walker sees it: offsets in the buffer it was found in.
struct TBox {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t header = 8;
  std::uint64_t end() const { return offset + size; }
  std::uint64_t body() const { return offset + header; }
};

struct TList {
  std::vector<TBox> boxes;
  std::uint64_t end = 0;  // where the boxes stop; fewer than 8 bytes may follow
};

// The boxes in b[begin, end); nullopt when one is malformed. Size 0 (to the end) only at the
// top level.
inline std::optional<TList> Walk(std::span<const std::uint8_t> b, std::uint64_t begin,
                                 std::uint64_t end, bool top) {
  TList out;
  std::uint64_t at = begin;
  while (end - at >= 8) {
    TBox box;
    box.offset = at;
    box.type.assign(reinterpret_cast<const char*>(&b[static_cast<std::size_t>(at + 4)]), 4);
    std::uint64_t size = Get32(b, at);
    if (size == 1) {
      if (end - at < 16) return std::nullopt;
      size = Get64(b, at + 8);
      box.header = 16;
    } else if (size == 0) {
      if (!top) return std::nullopt;
      size = end - at;
    }
    if (size < box.header || size > end - at) return std::nullopt;
    box.size = size;
    out.boxes.push_back(box);
    at += size;
  }
  out.end = at;
  return out;
}

inline std::optional<TBox> Find(const std::vector<TBox>& boxes, std::string_view type) {
  for (const TBox& b : boxes) {
    if (b.type == type) return b;
  }
  return std::nullopt;
}

inline bool Same(std::span<const std::uint8_t> a, std::uint64_t a_at,
                 std::span<const std::uint8_t> b, std::uint64_t b_at, std::uint64_t n) {
  if (a_at > a.size() || n > a.size() - a_at || b_at > b.size() || n > b.size() - b_at) {
    return false;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (a[static_cast<std::size_t>(a_at + i)] != b[static_cast<std::size_t>(b_at + i)]) {
      return false;
    }
  }
  return true;
}

// A position read back from the boxes SetPosition writes.
struct Written {
  double lat = 0, lon = 0, alt = 0;
  bool has_alt = false;
};

// The ISO 6709 text of ©xyz: "±DD.DDDDD±DDD.DDDDD[±A.AAA]/".
inline std::optional<Written> ParseIso6709(std::string_view text) {
  if (text.size() < 20 || text.back() != '/') return std::nullopt;
  auto number = [](std::string_view s, std::size_t ints) -> std::optional<double> {
    if (s.size() < ints + 3 || (s[0] != '+' && s[0] != '-') || s[ints + 1] != '.') {
      return std::nullopt;
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (i != ints + 1 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
    }
    return std::strtod(std::string(s).c_str(), nullptr);
  };
  Written w;
  auto lat = number(text.substr(0, 9), 2);
  auto lon = number(text.substr(9, 10), 3);
  if (!lat || !lon) return std::nullopt;
  w.lat = *lat;
  w.lon = *lon;
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos || rest.size() - dot != 4) return std::nullopt;
    auto alt = number(rest, dot - 1);
    if (!alt) return std::nullopt;
    w.alt = *alt;
    w.has_alt = true;
  }
  return w;
}

// Why the two boxes written (©xyz then loci, at xyz in b) do not hold loc; empty when they do.
inline std::string CheckPositionBoxes(std::span<const std::uint8_t> b, const TBox& xyz,
                                      const TBox& loci, const Location& loc) {
  if (xyz.type != "\xA9xyz" || loci.type != "loci") return "the new boxes are not ©xyz, loci";
  if (xyz.size < 12 || Get32(b, xyz.body()) >> 16 != xyz.size - 12) return "©xyz text length";
  if ((Get32(b, xyz.body()) & 0xFFFF) != 0x15C7) return "©xyz language";
  std::string text(reinterpret_cast<const char*>(&b[static_cast<std::size_t>(xyz.body() + 4)]),
                   static_cast<std::size_t>(xyz.size - 12));
  auto w = ParseIso6709(text);
  if (!w) return "©xyz text \"" + text + "\" is not ISO 6709";
  if (std::fabs(w->lat - loc.lat) > 0.51e-5 || std::fabs(w->lon - loc.lon) > 0.51e-5) {
    return "©xyz holds another position: " + text;
  }
  if (w->has_alt != loc.has_alt || (loc.has_alt && std::fabs(w->alt - loc.alt) > 0.51e-3)) {
    return "©xyz holds another altitude: " + text;
  }
  const Bytes want_head = Concat({U32(0), U16(0x55C4), {0, 0}});
  if (loci.size != 35 || !Same(b, loci.body(), want_head, 0, want_head.size())) {
    return "loci header";
  }
  auto fixed = [&](std::uint64_t at) { return static_cast<std::int32_t>(Get32(b, at)) / 65536.0; };
  const std::uint64_t at = loci.body() + 8;
  if (std::fabs(fixed(at) - loc.lon) > 1.0 / 65536 ||
      std::fabs(fixed(at + 4) - loc.lat) > 1.0 / 65536 ||
      std::fabs(fixed(at + 8) - (loc.has_alt ? loc.alt : 0)) > 1.0 / 65536) {
    return "loci holds another position";
  }
  if (!Same(b, at + 12, B({"earth\0\0", 7}), 0, 7)) return "loci body and notes";
  return "";
}

// The chunk offset tables of a track in b (trak/mdia/minf/stbl/stco|co64).
inline std::vector<TBox> Tables(std::span<const std::uint8_t> b, const TBox& trak) {
  std::vector<TBox> level{trak};
  for (const char* type : {"mdia", "minf", "stbl"}) {
    std::vector<TBox> below;
    for (const TBox& box : level) {
      auto list = Walk(b, box.body(), box.end(), false);
      if (!list) return {};
      for (const TBox& c : list->boxes) {
        if (c.type == type) below.push_back(c);
      }
    }
    level = below;
  }
  std::vector<TBox> tables;
  for (const TBox& stbl : level) {
    auto list = Walk(b, stbl.body(), stbl.end(), false);
    if (!list) return {};
    for (const TBox& c : list->boxes) {
      if (c.type == "stco" || c.type == "co64") tables.push_back(c);
    }
  }
  return tables;
}

// Why a child of the new moov (now, in out) is not the old one (was, in in) with the chunk
// offsets at or past moved_from increased by shift; empty when it is.
inline std::string CheckKeptChild(std::span<const std::uint8_t> in, const TBox& was,
                                  std::span<const std::uint8_t> out, const TBox& now,
                                  std::uint64_t moved_from, std::uint64_t shift) {
  if (was.type != now.type || was.size != now.size) return "moov child " + was.type + " changed";
  std::vector<TBox> tables = was.type == "trak" ? Tables(in, was) : std::vector<TBox>{};
  std::uint64_t at = 0;  // offset in the child
  for (const TBox& t : tables) {
    const std::uint64_t rel = t.offset - was.offset;
    const std::uint64_t width = t.type == "co64" ? 8 : 4;
    const std::uint64_t entries = rel + t.header + 8;
    if (t.size < t.header + 8) return "a chunk offset table too short to check";
    const std::uint64_t count = Get32(in, was.offset + rel + t.header + 4);
    if (count > (t.size - t.header - 8) / width) return "a chunk offset table past its box";
    if (!Same(in, was.offset + at, out, now.offset + at, entries - at)) {
      return "moov child " + was.type + " changed";
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t o = entries + i * width;
      std::uint64_t old = width == 8 ? Get64(in, was.offset + o) : Get32(in, was.offset + o);
      std::uint64_t neu = width == 8 ? Get64(out, now.offset + o) : Get32(out, now.offset + o);
      const std::uint64_t want = old >= moved_from ? old + shift : old;
      if (neu != want) {
        return "chunk offset " + std::to_string(old) + " became " + std::to_string(neu) + ", not " +
               std::to_string(want);
      }
    }
    at = entries + count * width;
  }
  if (!Same(in, was.offset + at, out, now.offset + at, was.size - at)) {
    return "moov child " + was.type + " changed";
  }
  return "";
}

// Why out, SetPosition's plan for loc applied to in, breaks the promises of isobmff.h; empty
// when it keeps them. Bytes before moov unchanged; after the old moov, unchanged at their
// offsets moved by the growth, or a free/skip box right after moov shrunk by it (or removed)
// with everything from its header's end unchanged in place; moov's children kept in order and
// byte for byte, but for the first udta (its children kept, ©xyz and loci holding loc after
// them, or a new udta holding only those at the end) and the chunk offsets past the old moov,
// increased by the growth when the data behind moov moved.
inline std::string CheckWritten(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                const Location& loc) {
  auto top_in = Walk(in, 0, in.size(), true);
  auto top_out = Walk(out, 0, out.size(), true);
  if (!top_in) return "SetPosition took a file whose top-level boxes do not walk";
  if (!top_out) return "the written file's top-level boxes do not walk";
  auto moov = Find(top_in->boxes, "moov");
  if (!moov) return "SetPosition took a file without moov";
  const std::uint64_t ms = moov->offset, me = moov->end();
  if (!Same(in, 0, out, 0, ms)) return "bytes before moov changed";
  std::optional<TBox> now;
  for (const TBox& b : top_out->boxes) {
    if (b.offset == ms) now = b;
  }
  if (!now || now->type != "moov") return "no moov where it was";
  if (now->size < moov->size) return "moov shrank";
  const std::uint64_t growth = now->size - moov->size;
  const std::uint64_t ne = now->end();

  // After moov.
  std::uint64_t shift = 0;
  std::optional<TBox> after;
  for (const TBox& b : top_in->boxes) {
    if (b.offset == me) after = b;
  }
  if (out.size() == in.size() + growth) {
    if (!Same(in, me, out, ne, in.size() - me)) return "bytes after moov changed";
    shift = me < in.size() ? growth : 0;
  } else if (out.size() == in.size() && after && (after->type == "free" || after->type == "skip")) {
    if (after->size == growth) {
      if (!Same(in, ne, out, ne, in.size() - ne)) return "bytes after the removed free box changed";
    } else {
      std::optional<TBox> shrunk;
      for (const TBox& b : top_out->boxes) {
        if (b.offset == ne) shrunk = b;
      }
      if (!shrunk || shrunk->type != after->type || shrunk->header != after->header ||
          shrunk->size != after->size - growth) {
        return "the free box after moov is not shrunk by the growth";
      }
      if (!Same(in, ne + after->header, out, ne + after->header, in.size() - ne - after->header)) {
        return "bytes after the shrunk free box changed";
      }
    }
  } else {
    return "the file's size changed by other than moov's growth";
  }

  // Inside moov.
  auto was = Walk(in, moov->body(), me, false);
  auto is = Walk(out, now->body(), ne, false);
  if (!was) return "SetPosition took a moov whose children do not walk";
  if (!is) return "the new moov's children do not walk";
  if (!Same(in, was->end, out, is->end, me - was->end) || me - was->end != ne - is->end) {
    return "bytes after moov's children changed";
  }
  bool had_udta = Find(was->boxes, "udta").has_value();
  if (is->boxes.size() != was->boxes.size() + (had_udta ? 0 : 1)) {
    return "moov has other children";
  }
  bool first_udta = true;
  for (std::size_t i = 0; i < is->boxes.size(); ++i) {
    const TBox& n = is->boxes[i];
    if (i == was->boxes.size()) {  // the new udta
      if (n.type != "udta") return "the new last child of moov is not udta";
      auto kids = Walk(out, n.body(), n.end(), false);
      if (!kids || kids->boxes.size() != 2 || kids->end != n.end()) return "the new udta";
      return CheckPositionBoxes(out, kids->boxes[0], kids->boxes[1], loc);
    }
    const TBox& w = was->boxes[i];
    if (w.type == "udta" && first_udta) {
      first_udta = false;
      auto old_kids = Walk(in, w.body(), w.end(), false);
      auto kids = Walk(out, n.body(), n.end(), false);
      if (n.type != "udta" || !old_kids || !kids) return "udta does not walk";
      if (n.header != w.header || kids->boxes.size() != old_kids->boxes.size() + 2) {
        return "udta has other children";
      }
      const std::uint64_t kept = old_kids->end - w.body();
      if (!Same(in, w.body(), out, n.body(), kept)) return "udta's children changed";
      if (!Same(in, old_kids->end, out, kids->end, w.end() - old_kids->end) ||
          w.end() - old_kids->end != n.end() - kids->end) {
        return "bytes after udta's children changed";
      }
      const std::size_t k = old_kids->boxes.size();
      if (std::string why = CheckPositionBoxes(out, kids->boxes[k], kids->boxes[k + 1], loc);
          !why.empty()) {
        return why;
      }
      continue;
    }
    if (std::string why = CheckKeptChild(in, w, out, n, me, shift); !why.empty()) return why;
  }
  return "";
}

// The first promise of isobmff.h that `in` breaks, described; empty when all hold. Beyond not
// crashing: SetPosition refuses what the check refuses, with the same reason, and a tagged file
// as "already tagged"; writes every file the check passes; and what it writes passes
// CheckWritten, reads as tagged, and is refused as "already tagged".
inline std::string BrokenInvariant(std::span<const std::uint8_t> in, const Location& loc) {
  splice::MemorySource src(in);
  Result<bool> has = HasPosition(src);
  Result<splice::Plan> plan = SetPosition(src, loc);
  if (!has) {
    if (plan) return "SetPosition wrote what the check refused: " + has.error().message();
    if (plan.error().message() != has.error().message()) {
      return "SetPosition refused with \"" + plan.error().message() + "\", the check with \"" +
             has.error().message() + "\"";
    }
    return "";
  }
  if (*has) {
    if (plan || plan.error().message() != "already tagged") return "a tagged file not refused";
    return "";
  }
  if (!plan) return "the check passed, SetPosition refused: " + plan.error().message();
  auto out = splice::Apply(*plan, in);
  if (!out) return "the plan does not apply: " + out.error().message();
  if (std::string why = CheckWritten(in, *out, loc); !why.empty()) return why;
  splice::MemorySource written(*out);
  Result<bool> again = HasPosition(written);
  if (!again || !*again) return "the written file does not read as tagged";
  Result<splice::Plan> twice = SetPosition(written, loc);
  if (twice || twice.error().message() != "already tagged") return "the written file not refused";
  return "";
}

// A position that depends on the input, so that the fuzzer gives rounding edges their turn.
inline Location LocationFor(std::span<const std::uint8_t> in) {
  Location loc{.lat = 48.858370, .lon = 2.294481, .alt = 35.25, .has_alt = in.size() % 2 == 0};
  if (in.size() >= 3) {
    std::uint8_t a = in[in.size() - 1], b = in[in.size() - 2], c = in[in.size() - 3];
    loc.lat = (a * 256 + b) / 65535.0 * 180 - 90;
    loc.lon = (b * 256 + a) / 65535.0 * 360 - 180;
    loc.alt = (c * 256 + a) / 65535.0 * 2 * 32767 - 32767;
  }
  return loc;
}

}  // namespace lodemark::isobmff::test
