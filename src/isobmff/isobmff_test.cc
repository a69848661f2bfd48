// HasPosition and SetPosition on movies built box by box: the layouts a writer meets, every
// refusal, and reading only the box headers and moov of a file larger than 4 GiB.
#include "isobmff/isobmff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "isobmff/test_movie.h"
#include "testutil.h"

namespace lodemark::isobmff {
namespace {

using namespace test;
using namespace std::string_view_literals;

// The text comes to 27 bytes: 9 for "+48.85837", 10 for "+002.29448", 7 for "+35.250" and the
// closing slash. A changed value with more or fewer altitude digits changes kParisBoxes, and with
// it the sizes expected throughout these tests.
const Location kParis{.lat = 48.858370, .lon = 2.294481, .alt = 35.25, .has_alt = true};

// ©xyz (12 + 27 bytes of text) and loci (35 bytes) for kParis.
constexpr std::uint64_t kParisBoxes = 12 + 27 + 35;

// The payload is a running pattern, not a constant, so that media data shifted by some bytes no
// longer compares equal. As 7 is odd, the values repeat only after 256 bytes; the 200 bytes used
// in most movies are all different.
Bytes Mdat(std::size_t n) {
  Bytes payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return Box("mdat", payload);
}

// The children of moov for media data at data: two tracks, one with stco, one with co64.
using MoovChildren = std::function<Bytes(std::uint32_t data)>;

// The stsz ahead of stco makes the writer step over a sibling to reach the table. more is appended
// as further children of moov, after both tracks, which is where the tests put a udta, a third
// track or a box to be refused.
Bytes TwoTracks(std::uint32_t data, const Bytes& more = {}) {
  return Concat({Mvhd(), Trak(Concat({Box("stsz", Bytes(12, 0)), Stco({data, data + 40})})),
                 Trak(Co64({data + 80, data + 100})), more});
}

// ftyp, moov, then after (free boxes, ...), then mdat; the chunk offsets point into mdat.
Bytes MoovFirst(const MoovChildren& children, const Bytes& after = {}) {
  // The chunk offsets depend on the size of moov, which holds them. The children are therefore
  // built twice, first with 0 just to be measured, which works as long as their size does not
  // depend on data. The last 8 in the sum below is the header of mdat, so data is the first
  // payload byte.
  const std::size_t moov = 8 + children(0).size();
  const auto data = static_cast<std::uint32_t>(Ftyp().size() + moov + after.size() + 8);
  return Concat({Ftyp(), Box("moov", children(data)), after, Mdat(200)});
}

// ftyp, mdat, then moov last.
Bytes MoovLast(const MoovChildren& children) {
  // Here the media data starts right after ftyp and the 8-byte header of mdat, so the offsets are
  // known before moov is built.
  const auto data = static_cast<std::uint32_t>(Ftyp().size() + 8);
  return Concat({Ftyp(), Mdat(200), Box("moov", children(data))});
}

// For well-formed files with a moov only: the results of Walk and Find are used unchecked.
std::uint64_t MoovAt(const Bytes& file) {
  auto top = Walk(file, 0, file.size(), true);
  return Find(top->boxes, "moov")->offset;
}

// Plans the write and applies it. ADD_FAILURE is used because the ASSERT macros return without a
// value and do not compile in a function that returns one; after a refusal the caller goes on with
// empty bytes, and its own checks fail too.
Bytes Written(const Bytes& in, const Location& loc = kParis) {
  splice::MemorySource src(in);
  Result<splice::Plan> plan = SetPosition(src, loc);
  if (!plan) {
    ADD_FAILURE() << plan.error().message();
    return {};
  }
  Result<Bytes> out = splice::Apply(*plan, in);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or(Bytes{});
}

// Degrees are padded to two digits for latitude and three for longitude, with five decimals; the
// altitude has three decimals and no padding.
TEST(Iso6709, SignsDigitsAndRounding) {
  struct Case {
    Location loc;
    const char* text;
  };
  // Values are rounded, not cut: 151.215297 becomes 151.21530, 1234.5678 becomes 1234.568, and
  // 179.999999 reaches 180.00000, which is still a valid longitude.
  const Case cases[] = {
      {{.lat = 48.858370, .lon = 2.294481}, "+48.85837+002.29448/"},
      {{.lat = -33.856784, .lon = 151.215297, .alt = 58.25, .has_alt = true},
       "-33.85678+151.21530+58.250/"},
      {{.lat = 5.5, .lon = -5.5, .alt = 1234.5678, .has_alt = true},
       "+05.50000-005.50000+1234.568/"},
      {{.lat = 90, .lon = -180, .alt = -32767, .has_alt = true}, "+90.00000-180.00000-32767.000/"},
      // What rounds to zero carries no minus sign.
      {{.lat = -0.000001, .lon = -0.000004, .alt = -0.0004, .has_alt = true},
       "+00.00000+000.00000+0.000/"},
      {{.lat = -0.0, .lon = 179.999999}, "+00.00000+180.00000/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Iso6709(c.loc), c.text);
}

TEST(SetPosition, RefusesInvalidCoordinates) {
  const Bytes file = MoovLast([](std::uint32_t d) { return TwoTracks(d); });
  splice::MemorySource src(file);
  const double nan = std::nan("");
  // Fields left out are 0, which is valid, so each entry is refused for a single value. The
  // altitude entries need has_alt, without which their altitude would be ignored.
  const Location bad[] = {
      {.lat = 90.0001},
      {.lat = -91},
      {.lon = 180.5},
      {.lat = nan},
      {.lon = INFINITY},
      {.alt = nan, .has_alt = true},
      {.alt = 32767.5, .has_alt = true},
      {.alt = -40000, .has_alt = true},
  };
  for (const Location& loc : bad) {
    Result<splice::Plan> plan = SetPosition(src, loc);
    // An ASSERT, since the next line reads the error, which a plan that succeeded does not have.
    ASSERT_FALSE(plan) << loc.lat << " " << loc.lon << " " << loc.alt;
    EXPECT_EQ(plan.error().message(), "invalid coordinates");
  }
  // An altitude the fix does not have is not looked at.
  EXPECT_TRUE(SetPosition(src, {.lat = -90, .lon = 180, .alt = nan, .has_alt = false}));
}

TEST(SetPosition, MoovLastIsTheFileUpToMoovCopiedAndTheNewMoov) {
  const Bytes in = MoovLast([](std::uint32_t d) { return TwoTracks(d); });
  splice::MemorySource src(in);
  Result<splice::Plan> plan = SetPosition(src, kParis);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::uint64_t moov = MoovAt(in);
  // Two pieces mean that nothing is left to copy after moov: the first is a range of the source,
  // the second holds the rebuilt box in memory. The count is asserted because both are indexed
  // below.
  ASSERT_EQ(plan->pieces.size(), 2u);
  EXPECT_TRUE(plan->pieces[0].copied);
  EXPECT_EQ(plan->pieces[0].offset, 0u);
  EXPECT_EQ(plan->pieces[0].length, moov);
  EXPECT_FALSE(plan->pieces[1].copied);
  // The new moov: a udta made at its end holding ©xyz and loci.
  EXPECT_EQ(plan->pieces[1].bytes.size(), in.size() - moov + 8 + kParisBoxes);
  // The plan refers to the source by offset, so Apply needs the same bytes it was made from.
  Result<Bytes> out = splice::Apply(*plan, in);
  ASSERT_TRUE(out);
  EXPECT_EQ(CheckWritten(in, *out, kParis), "");
  // Chunk offsets point before moov and stay.
  EXPECT_TRUE(
      std::equal(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(moov), in.begin()));
  // The first four bytes of a box are its size, so the header of moov must state the old size plus
  // 82: 8 for the header of the new udta and 74 for the two position boxes.
  EXPECT_EQ(Get32(*out, moov), in.size() - moov + 8 + kParisBoxes);
}

TEST(SetPosition, MoovFirstMovesTheMediaDataAndItsChunkOffsets) {
  const Bytes in = MoovFirst([](std::uint32_t d) { return TwoTracks(d); });
  const Bytes out = Written(in);
  ASSERT_EQ(CheckWritten(in, out, kParis), "");
  // This movie has no udta, so one is made, and its 8-byte header adds to the boxes: 8 + 74 = 82
  // bytes.
  const std::uint64_t growth = 8 + kParisBoxes;
  EXPECT_EQ(out.size(), in.size() + growth);
  // The tables as a reader finds them: the stco and co64 entries, each moved by the growth.
  auto top = Walk(out, 0, out.size(), true);
  auto moov = Find(top->boxes, "moov");
  auto tracks = Walk(out, moov->body(), moov->end(), false);
  // Taken from where mdat lies in the output, not computed from the input and the growth, so the
  // comparison at the end shows that the moved offsets really lead into the media data.
  const auto data = static_cast<std::uint32_t>(Find(top->boxes, "mdat")->body());
  std::vector<std::uint64_t> found;
  for (const TBox& trak : tracks->boxes) {
    if (trak.type != "trak") continue;
    for (const TBox& t : Tables(out, trak)) {
      const bool wide = t.type == "co64";
      // Both tables have the same layout: four bytes of version and flags, the entry count at 4,
      // the entries from 8 on. Entries are 8 bytes wide in co64 and 4 in stco.
      for (std::uint32_t i = 0; i < Get32(out, t.body() + 4); ++i) {
        const std::uint64_t at = t.body() + 8 + i * (wide ? 8 : 4);
        found.push_back(wide ? Get64(out, at) : Get32(out, at));
      }
    }
  }
  EXPECT_EQ(found, (std::vector<std::uint64_t>{data, data + 40, data + 80, data + 100}));
}

// The cases lie on both sides of each limit for a growth of 82. A free box of 82 bytes vanishes,
// one of 508 shrinks to 426, a skip of 90 keeps just its 8-byte header, and a 64-bit one of 98
// keeps its 16-byte header. One of 86 would be left with 4 bytes, too few for a header, so the
// media data moves instead.
TEST(SetPosition, AFreeBoxAfterMoovTakesTheGrowthWhenItCan) {
  const std::uint64_t growth = 8 + kParisBoxes;
  struct Case {
    const char* name;
    Bytes after;
    bool absorbed;
  };
  const Case cases[] = {
      {"equal: removed", Box("free", Bytes(growth - 8, 0xAA)), true},
      {"larger: shrunk", Box("free", Bytes(500, 0xAA)), true},
      {"skip, leaving 8 bytes", Box("skip", Bytes(growth, 0xAA)), true},
      {"64-bit size, leaving its 16", Box64("free", Bytes(growth, 0xAA)), true},
      {"would leave 4 bytes", Box("free", Bytes(growth - 4, 0xAA)), false},
      {"smaller", Box("free", Bytes(8, 0xAA)), false},
      {"not right after moov", Concat({Box("wide", {}), Box("free", Bytes(500, 0))}), false},
      {"uuid", Box("uuid", Bytes(500, 0xAA)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = MoovFirst([](std::uint32_t d) { return TwoTracks(d); }, c.after);
    const Bytes out = Written(in);
    EXPECT_EQ(CheckWritten(in, out, kParis), "");
    // What moov gains the free box loses, so an absorbed growth leaves the file size as it was.
    EXPECT_EQ(out.size(), c.absorbed ? in.size() : in.size() + growth);
    // The media data stays where it was exactly when the free box took the growth.
    const std::size_t tail = 200 + 8;
    // Compares the last 208 bytes of the input, the whole mdat box, with the same offsets in the
    // output. The expected result is c.absorbed, not true: when the growth is not absorbed, mdat
    // must have left this place.
    EXPECT_EQ(std::equal(in.end() - tail, in.end(),
                         out.begin() + static_cast<std::ptrdiff_t>(in.size() - tail)),
              c.absorbed);
  }
}

TEST(SetPosition, AFreeBoxToTheEndOfTheFileShrinksAndStaysOpenEnded) {
  // moov last but for a free box of size 0 after it.
  const Bytes in = Concat({MoovLast([](std::uint32_t d) { return TwoTracks(d); }), U32(0),
                           B("free"), Bytes(300, 0xEE)});
  // A top-level box of size 0 reaches to the end of the file, here over 8 + 300 bytes. It gives up
  // 82 of them while moov grows by 82, so the file keeps its length.
  const Bytes out = Written(in);
  EXPECT_EQ(CheckWritten(in, out, kParis), "");
  ASSERT_EQ(out.size(), in.size());
  auto top = Walk(out, 0, out.size(), true);
  // The size field must still be 0. The shortened box ends at the end of the file as before, so it
  // needs no explicit size.
  EXPECT_EQ(Get32(out, top->boxes.back().offset), 0u);
  EXPECT_EQ(top->boxes.back().type, "free");
}

TEST(SetPosition, DataBeforeMoovKeepsItsOffsetsWhenBoxesFollowMoov) {
  // mdat first, moov, then a box too small to take the growth: only what lies after moov moves.
  const Bytes in =
      Concat({MoovLast([](std::uint32_t d) { return TwoTracks(d, Trak(Stco({d + 10}))); }),
              Box("free", Bytes(4, 0))});
  // The free box of 12 bytes cannot take 82, so it moves. All three tables, the one of the extra
  // track included, point into the mdat ahead of moov, and adding the growth to them would make
  // them point at the wrong bytes.
  const Bytes out = Written(in);
  EXPECT_EQ(CheckWritten(in, out, kParis), "");
  EXPECT_EQ(out.size(), in.size() + 8 + kParisBoxes);
}

TEST(SetPosition, AppendsToUdtaKeepingItsChildrenAndTerminator) {
  // None of these children is a position: the meta box has an ilst, but an empty one. The text of
  // ©swr starts with a zero byte, so its literal needs the sv suffix; taken as a C string it would
  // end there.
  const Bytes udta_children = Concat(
      {Box("\xA9swr", B("\0\x05\x15\xC7hello"sv)),
       Box("meta", Concat({U32(0), FullBox("hdlr", Concat({U32(0), B("mdir"), Bytes(13, 0)})),
                           Box("ilst", {})})),
       Box("cprt", Bytes(10, 9))});
  for (bool terminator : {false, true}) {
    SCOPED_TRACE(terminator ? "ending in four zero bytes" : "no terminator");
    const Bytes udta = Box("udta", Concat({udta_children, terminator ? U32(0) : Bytes{}}));
    const Bytes in = MoovFirst([&](std::uint32_t d) { return TwoTracks(d, udta); });
    const Bytes out = Written(in);
    EXPECT_EQ(CheckWritten(in, out, kParis), "");
    // An existing udta needs no new header, so the file grows by the 74 bytes of the two boxes and
    // not by 82.
    EXPECT_EQ(out.size(), in.size() + kParisBoxes);
    // The new boxes come right after the old children, before the terminator.
    auto found = std::search(out.begin(), out.end(), udta_children.begin(), udta_children.end());
    ASSERT_NE(found, out.end());
    const auto after = found + static_cast<std::ptrdiff_t>(udta_children.size());
    // Skips the 4-byte size of the box that follows, to read its type.
    EXPECT_EQ(Bytes(after + 4, after + 8), B("\xA9xyz"));
    if (terminator) {
      EXPECT_EQ(Bytes(after + kParisBoxes, after + kParisBoxes + 4), U32(0));
    }
  }
}

TEST(SetPosition, SixtyFourBitAndOpenEndedSizes) {
  const Bytes udta = Box64("udta", Box("cprt", Bytes(6, 1)));
  struct Case {
    const char* name;
    Bytes in;
  };
  Bytes moov_zero = MoovLast([](std::uint32_t d) { return TwoTracks(d); });
  // Overwrites the 32-bit size of moov with 0, which at the top level means that the box runs to
  // the end of the file. This moov is the last box, so its extent stays the same.
  std::memset(&moov_zero[MoovAt(moov_zero)], 0, 4);
  // A 64-bit size makes the header of mdat 16 bytes long, hence the 16 in the chunk offsets
  // instead of the usual 8.
  Bytes mdat64 = Concat({Ftyp(), Box64("mdat", Bytes(200, 5)),
                         Box("moov", TwoTracks(static_cast<std::uint32_t>(Ftyp().size() + 16)))});
  Bytes mdat_zero = MoovFirst([](std::uint32_t d) { return TwoTracks(d); });
  // mdat is the last box and takes 208 bytes with its header, so its size field starts 208 bytes
  // before the end.
  std::memset(&mdat_zero[mdat_zero.size() - 208], 0, 4);
  const Case cases[] = {
      {"moov with a 64-bit size",
       Concat({Ftyp(), Mdat(200),
               Box64("moov", TwoTracks(static_cast<std::uint32_t>(Ftyp().size() + 8), udta))})},
      {"moov of size 0, last", moov_zero},
      {"mdat with a 64-bit size", mdat64},
      {"mdat of size 0 after moov", mdat_zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = Written(c.in);
    EXPECT_EQ(CheckWritten(c.in, out, kParis), "");
  }
}

TEST(HasPosition, FindsEveryPlaceAPositionIsKept) {
  const Bytes mdta_hdlr = FullBox("hdlr", Concat({U32(0), B("mdta"), Bytes(13, 0)}));
  const Bytes mdir_hdlr = FullBox("hdlr", Concat({U32(0), B("mdir"), Bytes(13, 0)}));
  // An entry of the keys box: its size, counting these 8 bytes, then the namespace and the name.
  auto key = [](std::string_view name) {
    return Concat({U32(static_cast<std::uint32_t>(8 + name.size())), B("mdta"), B(name)});
  };
  // Keys are counted from 1, so the make is key 1 and the location key 2. That is why item(2)
  // below is a position and item(1) is not.
  const Bytes keys = FullBox("keys", Concat({U32(2), key("com.apple.quicktime.make"),
                                             key("com.apple.quicktime.location.ISO6709")}));
  const Bytes data = Box("data", Concat({U32(1), U32(0), B("+48.8583+002.2944/")}));
  // In an ilst that goes with a keys box, the four bytes where a box has its type hold the number
  // of the key. An item counts by what that number leads to.
  auto item = [&](std::uint32_t index) {
    return Concat({U32(static_cast<std::uint32_t>(8 + data.size())), U32(index), data});
  };
  const Bytes xyz_item =
      Box("\xA9xyz", Box("data", Concat({U32(1), U32(0), B("+48.8583+002.2944/")})));
  struct Case {
    const char* name;
    Bytes moov_extra;
    bool tagged;
  };
  // The meta box comes in two layouts: as a FullBox, with four bytes of version and flags before
  // its children, and as a plain Box whose children start at once. Both must be read. Metadata
  // that leads nowhere is no error but an untagged movie: an item(2) with a single key, or a key
  // that claims 200 bytes in a box that ends after 8 of them.
  const Case cases[] = {
      {"udta/©xyz", Box("udta", Box("\xA9xyz", B("\0\x12\x15\xC7+48.8583+002.2944/"sv))), true},
      {"udta/loci", Box("udta", FullBox("loci", Bytes(27, 0))), true},
      {"an empty ©xyz counts", Box("udta", Box("\xA9xyz", {})), true},
      {"moov/meta, QuickTime, location key",
       Box("meta", Concat({mdta_hdlr, keys, Box("ilst", item(2))})), true},
      {"udta/meta, ISO, location key",
       Box("udta",
           FullBox("meta", Concat({mdta_hdlr, keys, Box("ilst", Concat({item(1), item(2)}))}))),
       true},
      {"udta/meta/ilst/©xyz",
       Box("udta", FullBox("meta", Concat({mdir_hdlr, Box("ilst", xyz_item)}))), true},
      {"moov/meta/ilst/©xyz, QuickTime", Box("meta", Concat({mdir_hdlr, Box("ilst", xyz_item)})),
       true},
      {"no udta", {}, false},
      {"udta with other boxes", Box("udta", Box("\xA9swr", B("\0\x02\x15\xC7hi"sv))), false},
      {"an empty ilst", Box("udta", FullBox("meta", Concat({mdir_hdlr, Box("ilst", {})}))), false},
      {"the location key without an item",
       Box("meta", Concat({mdta_hdlr, keys, Box("ilst", item(1))})), false},
      {"an item without the location key",
       Box("meta",
           Concat({mdta_hdlr, FullBox("keys", Concat({U32(1), key("com.apple.quicktime.make")})),
                   Box("ilst", Concat({item(1), item(2)}))})),
       false},
      {"a key past its box",
       Box("meta", Concat({mdta_hdlr, FullBox("keys", Concat({U32(1), U32(200), B("mdta")})),
                           Box("ilst", item(1))})),
       false},
      {"©xyz in a track's udta", Trak(Box("udta", Box("\xA9xyz", {}))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where moov lies must not change the answer, so each case runs with the media data after it
    // and before it.
    for (bool first : {true, false}) {
      const Bytes in = first
                           ? MoovFirst([&](std::uint32_t d) { return TwoTracks(d, c.moov_extra); })
                           : MoovLast([&](std::uint32_t d) { return TwoTracks(d, c.moov_extra); });
      splice::MemorySource src(in);
      Result<bool> has = HasPosition(src);
      ASSERT_TRUE(has) << has.error().message();
      EXPECT_EQ(*has, c.tagged);
      EXPECT_EQ(BrokenInvariant(in, kParis), "");
      // A position found in any of these places, even an empty box, stops SetPosition, so no movie
      // ends up with two.
      if (c.tagged) {
        Result<splice::Plan> plan = SetPosition(src, kParis);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().message(), "already tagged");
      }
    }
  }
}

TEST(HasPosition, RefusesWhatCanNeverBeTagged) {
  const Bytes ftyp = Ftyp();
  // Where moov starts in the movies that put it right after ftyp. The reasons name absolute file
  // offsets, built up from here: f + 8 is the first child of moov, f + 8 + Mvhd().size() the
  // second.
  const std::uint64_t f = ftyp.size();
  auto first = [](const Bytes& extra) {
    return MoovFirst([&](std::uint32_t d) { return TwoTracks(d, extra); });
  };
  auto last = [](const Bytes& extra) {
    return MoovLast([&](std::uint32_t d) { return TwoTracks(d, extra); });
  };
  const Bytes good = last({});
  // One byte short, with moov as the last box: moov is there but cut, which is reported by its
  // offset and not as a missing moov.
  Bytes cut_moov(good.begin(), good.end() - 1);
  // The offset lies 16 bytes below 4 GiB, so a growth of more than 15 bytes no longer fits the 32
  // bits of stco. The mdat after moov makes the move necessary.
  Bytes stco_high =
      Concat({ftyp, Box("moov", Concat({Mvhd(), Trak(Stco({0xFFFFFFF0u}))})), Mdat(10)});
  // The offset points at the first child of moov, a place that is neither before the box nor after
  // it, so there is no right amount to move it by.
  Bytes stco_in_moov = Concat(
      {ftyp, Box("moov", Concat({Mvhd(), Trak(Stco({static_cast<std::uint32_t>(f + 8)}))}))});
  struct Case {
    const char* name;
    Bytes in;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", {}, "no moov box (a recording cut off?)"},
      {"no moov", Concat({ftyp, Mdat(10)}), "no moov box (a recording cut off?)"},
      {"mdat cut before moov", Bytes(good.begin(), good.begin() + 60), "no moov box (a recording cut off?)"},
      {"moov cut", cut_moov, fmt::format("box size past the end of the file at {}", MoovAt(good))},
      {"a box below its header", Concat({ftyp, U32(7), B("free"), Bytes(20, 0)}),
       fmt::format("box size below its header at {}", f)},
      {"a 64-bit size below its header", Concat({ftyp, U32(1), B("free"), U64(12), Bytes(20, 0)}),
       fmt::format("box size below its header at {}", f)},
      {"a 64-bit size cut", Concat({ftyp, Box("moov", Mvhd()), U32(1), B("free"), U32(0)}),
       fmt::format("box size past the end of the file at {}", f + 8 + Mvhd().size())},
      {"two moov", Concat({good, Box("moov", Mvhd())}), "more than one moov box"},
      {"a child past moov's end",
       Concat({ftyp, Box("moov", Concat({U32(200), B("mvhd"), Bytes(50, 0)}))}),
       fmt::format("box size past the end of its parent at {}", f + 8)},
      {"a child of size 0 in moov", Concat({ftyp, Box("moov", Concat({Mvhd(), U32(0), B("free")}))}),
       fmt::format("box of size 0 inside the movie box at {}", f + 8 + Mvhd().size())},
      {"udta of size 0", Concat({ftyp, Box("moov", Concat({Mvhd(), U32(0), B("udta"), Bytes(8, 0)}))}),
       fmt::format("box of size 0 inside the movie box at {}", f + 8 + Mvhd().size())},
      {"meta of size 0 in udta",
       Concat({ftyp, Box("moov", Concat({Mvhd(), Box("udta", Concat({U32(0), B("meta"), U32(0)}))}))}),
       fmt::format("box of size 0 inside the movie box at {}", f + 8 + Mvhd().size() + 8)},
      {"a broken box in stbl",
       Concat({ftyp, Box("moov", Concat({Mvhd(), Trak(Concat({U32(9), B("stsz")}))}))}),
       "box size past the end of its parent at " +
           std::to_string(f + 8 + Mvhd().size() + 8 + 92 + 8 + 32 + 8 + 8)},
      {"mvex", last(Box("mvex", Box("trex", Bytes(24, 0)))), "fragmented movie"},
      {"moof", Concat({ftyp, Box("moov", TwoTracks(0)), Box("moof", Bytes(8, 0)), Mdat(10)}),
       "fragmented movie"},
      {"cmov", Concat({ftyp, Box("moov", Box("cmov", Concat({Box("dcom", B("zlib")), Box("cmvd", Bytes(10, 0))})))}),
       "compressed movie box"},
      {"a chunk offset table past its box", last(Trak(FullBox("stco", Concat({U32(3), U32(1), U32(2)})))),
       fmt::format("chunk offset table past the end of its box at {}",
                   MoovAt(good) + 8 + TwoTracks(0).size() + 8 + 92 + 8 + 32 + 8 + 8)},
      {"a chunk offset table without a count", last(Trak(FullBox("co64", {}))),
       fmt::format("chunk offset table past the end of its box at {}",
                   MoovAt(good) + 8 + TwoTracks(0).size() + 8 + 92 + 8 + 32 + 8 + 8)},
      {"stco passing 4 GiB", stco_high,
       fmt::format("chunk offset past 4 GiB after moving the media data (stco at {})",
                   f + 8 + Mvhd().size() + 8 + 92 + 8 + 32 + 8 + 8)},
      {"a chunk offset inside moov", stco_in_moov,
       fmt::format("chunk offset inside the movie box at {}", f + 8 + Mvhd().size() + 8 + 92 + 8 + 32 + 8 + 8)},
      {"saio, moov first", first(Trak(FullBox("saio", Bytes(12, 0)))),
       "sample auxiliary offsets (saio) would need moving"},
      {"too many top-level boxes",
       [] {
         Bytes b;
         const Bytes free = Box("free", {});
         // The <= gives 4097 boxes, one over the limit. The file has no moov either, but the
         // expected reason is the number of boxes: the walk stops before it could tell that moov
         // is absent.
         for (int i = 0; i <= kMaxTopLevelBoxes; ++i) b.insert(b.end(), free.begin(), free.end());
         return b;
       }(),
       "more than 4096 top-level boxes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    splice::MemorySource src(c.in);
    Result<bool> has = HasPosition(src);
    ASSERT_FALSE(has) << "tagged: " << *has;
    EXPECT_EQ(has.error().message(), c.reason);
    // SetPosition must refuse with the very same reason, so that a caller who has asked
    // HasPosition first meets no new error when writing.
    Result<splice::Plan> plan = SetPosition(src, kParis);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.reason);
  }
  // What moving the media data would break does not matter when nothing follows moov.
  for (const Bytes& in :
       {last(Trak(FullBox("saio", Bytes(12, 0)))),
        Concat({ftyp, Mdat(10), Box("moov", Concat({Mvhd(), Trak(Stco({0xFFFFFFF0u}))}))})}) {
    // The same saio box and the same high stco entry as among the refusals, now with moov last,
    // where nothing has to move. The entry also points far past the end of this small file, which
    // is no reason to refuse it.
    EXPECT_EQ(BrokenInvariant(in, kParis), "");
    splice::MemorySource src(in);
    EXPECT_TRUE(SetPosition(src, kParis));
  }
  // Nor when a free box after moov takes the growth.
  Bytes roomy = Concat({ftyp, Box("moov", Concat({Mvhd(), Trak(Stco({0xFFFFFFF0u}))})),
                        Box("free", Bytes(200, 0)), Mdat(10)});
  // The free box of 208 bytes takes the growth, so mdat stays and the stco entry close to 4 GiB is
  // not increased.
  splice::MemorySource src(roomy);
  EXPECT_TRUE(SetPosition(src, kParis));
  // co64 tables take offsets past 4 GiB.
  Bytes wide = Concat({ftyp, Box("moov", Concat({Mvhd(), Trak(Co64({0xFFFFFFF0u}))})), Mdat(10)});
  // With a growth of 82 the entry becomes 0x100000042, which needs more than 32 bits and fits the
  // 64-bit entries of co64.
  EXPECT_EQ(BrokenInvariant(wide, kParis), "");
  EXPECT_TRUE(HasPosition(splice::MemorySource(wide)));
}

TEST(HasPosition, RefusesAMovieBoxTooLargeToRead) {
  Bytes in = Concat({Ftyp(), U32(static_cast<std::uint32_t>(kMaxMovieBox + 1)), B("moov")});
  // The file is filled up to the size that moov claims. Without this the box would run past the
  // end of the file and be refused for that, not for being too large.
  in.resize(static_cast<std::size_t>(Ftyp().size() + kMaxMovieBox + 1));
  splice::MemorySource src(in);
  Result<bool> has = HasPosition(src);
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message(),
            "movie box too large: 67108865 bytes, at most 67108864 are read");
}

// A file of any size that holds the given bytes at the given offsets and zeros elsewhere;
// counts what is read.
class SparseSource final : public splice::Source {
 public:
  SparseSource(std::uint64_t size, std::vector<std::pair<std::uint64_t, Bytes>> parts)
      : size_(size), parts_(std::move(parts)) {}
  std::uint64_t size() const override { return size_; }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // The length is compared with what is left after offset, not added to it: offset + out.size()
    // could wrap around for a huge offset and pass the check.
    if (offset > size_ || out.size() > size_ - offset) return Error("read past the end");
    ++reads;
    read_bytes += out.size();
    // Zeros first, then the stored parts over them, so a read that spans a gap and a part gets
    // both right.
    std::fill(out.begin(), out.end(), 0);
    for (const auto& [at, bytes] : parts_) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (offset + i >= at && offset + i < at + bytes.size()) {
          out[i] = bytes[static_cast<std::size_t>(offset + i - at)];
        }
      }
    }
    return {};
  }
  // Mutable because ReadAt is const. Reads that fail the range check are not counted.
  mutable int reads = 0;
  mutable std::uint64_t read_bytes = 0;

 private:
  std::uint64_t size_;
  std::vector<std::pair<std::uint64_t, Bytes>> parts_;
};

TEST(HasPosition, ReadsOnlyTheBoxHeadersAndMoovOfAFilePast4GiB) {
  const std::uint64_t mdat_size = (std::uint64_t{5} << 30) + 3;
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, as 5 GiB does not fit
  // in 32. That size counts the header too, so moov starts at the size of ftyp plus mdat_size.
  const Bytes head = Concat({Ftyp(), U32(1), B("mdat"), U64(mdat_size)});
  const std::uint64_t moov_at = Ftyp().size() + mdat_size;
  const Bytes moov = Box("moov", Concat({Mvhd(), Trak(Co64({Ftyp().size() + 16, moov_at - 100}))}));
  SparseSource src(moov_at + moov.size(), {{0, head}, {moov_at, moov}});
  Result<bool> has = HasPosition(src);
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_FALSE(*has);
  // The bounds allow three top-level headers of up to 16 bytes (ftyp, mdat, moov) and moov itself.
  // A reader that touched the 5 GiB of media data would exceed them at once.
  EXPECT_LE(src.reads, 4);
  EXPECT_LE(src.read_bytes, 3 * 16 + moov.size());

  Result<splice::Plan> plan = SetPosition(src, kParis);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->pieces.size(), 2u);
  EXPECT_EQ(plan->pieces[0].offset, 0u);
  EXPECT_EQ(plan->pieces[0].length, moov_at);
  EXPECT_EQ(plan->size(), src.size() + 8 + kParisBoxes);
  // The new moov: the old one's children, then udta; the chunk offsets as they were.
  const Bytes& now = plan->pieces[1].bytes;
  ASSERT_EQ(now.size(), moov.size() + 8 + kParisBoxes);
  // The comparison starts after the first 8 bytes because the header of moov states the new size.
  // All chunk offsets lie before moov, so the old children must come out unchanged.
  EXPECT_TRUE(std::equal(moov.begin() + 8, moov.end(), now.begin() + 8));
  EXPECT_EQ(Bytes(now.begin() + static_cast<std::ptrdiff_t>(moov.size()) + 4,
                  now.begin() + static_cast<std::ptrdiff_t>(moov.size()) + 8),
            B("udta"));
}

TEST(SetPosition, EveryPrefixOfAMovieIsSafe) {
  const Bytes full = MoovFirst(
      [](std::uint32_t d) {
        return TwoTracks(d, Box("udta", Concat({Box("\xA9swr", B("\0\x02\x15\xC7hi"sv)), U32(0)})));
      },
      Box("free", Bytes(100, 0)));
  // Read from the size field of moov, which has a 32-bit size here.
  const std::uint64_t moov_end = MoovAt(full) + Get32(full, MoovAt(full));
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // Any length must at least keep the invariant, also those inside the free box or mdat, for
    // which no particular answer is demanded below. The ASSERT ends the test at the first bad
    // prefix, as its neighbours would probably fail alike.
    ASSERT_EQ(BrokenInvariant(prefix, LocationFor(prefix)), "") << "prefix of " << n << " bytes";
    splice::MemorySource src(prefix);
    // Cut inside moov, refused; cut right after it, moov is the last box and is written.
    if (n < moov_end) {
      EXPECT_FALSE(HasPosition(src)) << n;
    }
    if (n == moov_end || n == full.size()) {
      EXPECT_TRUE(HasPosition(src)) << n;
    }
  }
}

}  // namespace
}  // namespace lodemark::isobmff
