#include "tiff/tiff.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tiff/taken.h"
#include "tiff/test_tiff.h"

namespace lodemark::tiff {
namespace {

using test::B;
using test::Bytes;
using test::Concat;
using test::MakeEntry;
using test::MakeIfd;
using test::U16s;
using test::U32s;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kLE = ByteOrder::kLittle;

struct RawEntry {
  std::uint16_t tag, type;
  std::uint32_t count, field;  // field: the value itself when it fits, else its offset
};

// A little-endian IFD as it would stand in a file.
Bytes RawIfd(std::initializer_list<RawEntry> entries, std::uint32_t next) {
  Bytes out = U16s(kLE, {static_cast<std::uint16_t>(entries.size())});
  for (const RawEntry& e : entries) {
    out = Concat({out, U16s(kLE, {e.tag, e.type}), U32s(kLE, {e.count, e.field})});
  }
  return Concat({out, U32s(kLE, {next})});
}

const Bytes kHeader = B({"II*\0\x08\0\0\0", 8});

std::vector<std::uint16_t> Tags(const Ifd& ifd) {
  std::vector<std::uint16_t> tags;
  for (const Entry& e : ifd.entries) tags.push_back(e.tag);
  return tags;
}

Bytes ValueOf(const Ifd& ifd, std::uint16_t tag) {
  const Entry* e = ifd.Find(tag);
  return e ? Bytes(e->value.begin(), e->value.end()) : Bytes{};
}

TEST(ParseExif, SortsEntriesKeepsTheFirstOfATagAndDropsWhatItCannotPlace) {
  // IFD0 at 8 with 7 entries ends at 8 + 2 + 84 + 4 = 98; the data area follows.
  Bytes tiff =
      Concat({kHeader,
              RawIfd(
                  {
                      {0x0110, kTypeAscii, 4, 0x00434241},      // "ABC" in place
                      {0x010F, kTypeAscii, 6, 98},              // "Maker" at 98
                      {0x0110, kTypeAscii, 4, 0x00595858},      // repeated: dropped
                      {0x0131, kTypeAscii, 6, 200},             // beyond the block
                      {0x0132, kTypeRational, 0x20000001, 98},  // count × 8 overflows 32 bits
                      {0x0133, 99, 1, 0},                       // unknown type
                      {0x9286, kTypeUndefined, 6, 98 + 6 - 6},  // exactly the last 6 bytes
                  },
                  0),
              B({"Maker\0", 6})});
  auto block = ParseExif(tiff);
  ASSERT_TRUE(block.has_value());
  EXPECT_THAT(Tags(block->ifd0), ElementsAre(0x010F, 0x0110, 0x9286));
  EXPECT_EQ(ValueOf(block->ifd0, 0x0110), B({"ABC\0", 4}));
  EXPECT_EQ(ValueOf(block->ifd0, 0x010F), B({"Maker\0", 6}));
  EXPECT_EQ(ValueOf(block->ifd0, 0x9286), B({"Maker\0", 6}));
}

TEST(ParseExif, UnreadableBlocks) {
  const Bytes cases[] = {
      {},
      B({"II*\0\x08\0\0", 7}),
      B({"XX*\0\x08\0\0\0\0\0\0\0", 12}),
      B({"II\0*\x08\0\0\0\0\0\0\0", 12}),
      B({"II*\0\x0c\0\0\0\0\0\0\0", 12}),               // IFD0 at the very end
      B({"II*\0\xff\xff\xff\xff\0\0\0\0", 12}),         // IFD0 far beyond
      Concat({kHeader, U16s(kLE, {2}), Bytes(12, 0)}),  // one of two entries there
  };
  for (const Bytes& tiff : cases) EXPECT_FALSE(ParseExif(tiff).has_value());
  // An IFD0 without its next pointer still reads.
  auto block = ParseExif(Concat({kHeader, U16s(kLE, {0})}));
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(block->ifd0.entries.empty());
}

TEST(ParseExif, LoopsEndTheChainAndRepeatedDirectoriesAreRead) {
  // IFD0 (at 8, 30 bytes) points to itself as Exif IFD, and to the IFD at 38 as GPS IFD and as
  // IFD1; that one points back at IFD0 and has an Exif pointer of its own.
  Bytes tiff =
      Concat({kHeader, RawIfd({{kTagExifIfd, kTypeLong, 1, 8}, {kTagGpsIfd, kTypeLong, 1, 38}}, 38),
              RawIfd({{kTagExifIfd, kTypeLong, 1, 8}, {0x0001, kTypeShort, 1, 7}}, 8)});
  auto block = ParseExif(tiff);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(block->ifd0.entries.empty());
  EXPECT_FALSE(block->exif.has_value());
  // The directory at 38 is read as the GPS IFD, so the chain ends before it; the stale pointer
  // in it is dropped.
  ASSERT_TRUE(block->gps.has_value());
  EXPECT_THAT(Tags(*block->gps), ElementsAre(0x0001));
  EXPECT_TRUE(block->chain.empty());

  // A long chain is cut at kMaxChain.
  Bytes chain = kHeader;
  for (std::uint32_t i = 0; i < 100; ++i) {
    chain = Concat({chain, RawIfd({}, 8 + 6 * (i + 1))});
  }
  chain = Concat({chain, RawIfd({}, 0)});
  block = ParseExif(chain);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->chain.size(), kMaxChain);
}

TEST(ParseExif, Thumbnails) {
  Bytes thumb = B("\xFF\xD8thumbnail\xFF\xD9");
  // IFD0 at 8 (6 bytes), IFD1 at 14 (2 + 24 + 4 = 30 bytes), the thumbnail at 44.
  Bytes tiff = Concat(
      {kHeader, RawIfd({}, 14),
       RawIfd({{kTagThumbnailOffset, kTypeLong, 1, 44},
               {kTagThumbnailLength, kTypeShort, 1, static_cast<std::uint32_t>(thumb.size())}},
              44 + 13),
       thumb,
       // IFD2 with a thumbnail beyond the block: no thumbnail, no stale entries.
       RawIfd({{kTagThumbnailOffset, kTypeLong, 1, 60},
               {kTagThumbnailLength, kTypeLong, 1, 1000},
               {0x0103, kTypeShort, 1, 6}},
              0)});
  auto block = ParseExif(tiff);
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(block->chain.size(), 2u);
  ASSERT_TRUE(block->chain[0].thumbnail.has_value());
  EXPECT_EQ(Bytes(block->chain[0].thumbnail->begin(), block->chain[0].thumbnail->end()), thumb);
  EXPECT_FALSE(block->chain[1].thumbnail.has_value());
  EXPECT_THAT(Tags(block->chain[1]), ElementsAre(0x0103));

  // Written again, the thumbnail follows its IFD and the entries say where.
  Bytes out = WriteExif(*block, 65535).value();
  auto again = ParseExif(out);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->chain.size(), 2u);
  const Ifd& ifd1 = again->chain[0];
  std::uint32_t at = Get32(kLE, ifd1.Find(kTagThumbnailOffset)->value.data());
  EXPECT_EQ(at, 8u + 6 + 30);
  EXPECT_EQ(ifd1.Find(kTagThumbnailLength)->type, kTypeLong);
  EXPECT_EQ(Get32(kLE, ifd1.Find(kTagThumbnailLength)->value.data()), thumb.size());
  EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + thumb.size()), thumb);
  // The next IFD starts on a word boundary after the odd-sized thumbnail.
  EXPECT_EQ(Get32(kLE, &out[14 + 2 + 24]), at + thumb.size() + 1);
}

TEST(WriteExif, Layout) {
  ExifBlock block;
  block.ifd0 = MakeIfd({MakeEntry(0x010F, kTypeAscii, B({"Acme\0", 5})),
                        MakeEntry(0x0110, kTypeAscii, B({"X1\0", 3})),
                        // Made with a count larger than its bytes: zeros complete it.
                        Entry::Make(0x0131, kTypeAscii, 8, B("ab"))});
  block.exif = MakeIfd({MakeEntry(0x9000, kTypeUndefined, B("0232"))});
  block.gps = MakeIfd({MakeEntry(0x0000, kTypeByte, {2, 3, 0, 0})});
  block.interop = MakeIfd({MakeEntry(0x0001, kTypeAscii, B({"R98\0", 4}))});
  block.chain.push_back(MakeIfd({MakeEntry(0x0103, kTypeShort, U16s(kLE, {6}))}));
  Bytes out = WriteExif(block, 65535).value();

  // IFD0: 5 entries (3 + the Exif and GPS pointers) at 8, values from 8 + 2 + 60 + 4 = 74.
  ASSERT_EQ(Get16(kLE, &out[8]), 5);
  auto field = [&](std::size_t ifd, int i) { return &out[ifd + 2 + 12 * i]; };
  EXPECT_EQ(Get32(kLE, field(8, 0) + 8), 74u);  // "Acme\0" out of line
  EXPECT_EQ(Bytes(&out[74], &out[79]), B({"Acme\0", 5}));
  EXPECT_EQ(Bytes(field(8, 1) + 8, field(8, 1) + 12), B({"X1\0\0", 4}));  // in place
  EXPECT_EQ(Get32(kLE, field(8, 2) + 8), 80u);  // even offset after a pad byte
  EXPECT_EQ(Bytes(&out[80], &out[88]), B({"ab\0\0\0\0\0\0", 8}));
  EXPECT_EQ(Get16(kLE, field(8, 3)), kTagExifIfd);
  EXPECT_EQ(Get16(kLE, field(8, 4)), kTagGpsIfd);
  // Exif IFD right after IFD0, then GPS, then Interop, then IFD1.
  std::uint32_t exif_at = Get32(kLE, field(8, 3) + 8);
  std::uint32_t gps_at = Get32(kLE, field(8, 4) + 8);
  EXPECT_EQ(exif_at, 88u);
  EXPECT_EQ(gps_at, exif_at + 2 + 24 + 4);
  std::uint32_t interop_at = Get32(kLE, field(exif_at, 1) + 8);
  EXPECT_EQ(Get16(kLE, field(exif_at, 1)), kTagInteropIfd);
  EXPECT_EQ(interop_at, gps_at + 2 + 12 + 4);
  std::uint32_t ifd1_at = Get32(kLE, field(8, 5));
  EXPECT_EQ(ifd1_at, interop_at + 2 + 12 + 4);
  EXPECT_EQ(out.size(), ifd1_at + 2 + 12 + 4u);
  // Only the chain links up.
  EXPECT_EQ(Get32(kLE, field(exif_at, 2)), 0u);
  EXPECT_EQ(Get32(kLE, field(gps_at, 1)), 0u);
  EXPECT_EQ(Get32(kLE, field(ifd1_at, 1)), 0u);

  // Parsing and writing again changes nothing.
  auto parsed = ParseExif(out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(WriteExif(*parsed, 65535).value(), out);
}

TEST(WriteExif, Limit) {
  ExifBlock block;
  block.ifd0 = MakeIfd({MakeEntry(0x9286, kTypeUndefined, Bytes(100, 'c'))});
  std::size_t size = WriteExif(block, 65535)->size();
  EXPECT_TRUE(WriteExif(block, size).has_value());
  auto refused = WriteExif(block, size - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("Exif block too large"));
  // A count that claims more than the block could ever hold is refused before any allocation.
  block.ifd0 = MakeIfd({Entry::Make(0x9286, kTypeRational, 0xFFFFFFFF, {})});
  EXPECT_FALSE(WriteExif(block, 65535).has_value());
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// IFD0 without a GPS pointer: a copy of IFD0 and the GPS directory follow the old block, which
// ends before IFD1's next-IFD offset.
TEST(AppendGps, CopiesIfd0BehindTheOldBlock) {
  Bytes tiff = Concat({kHeader,
                       RawIfd(
                           {
                               {0x010F, kTypeAscii, 6, 50},  // "Maker" at 50
                               {0x0133, 99, 1, 0xDEADBEEF},  // of an unknown type
                               {0x9000, kTypeShort, 1, 7},   //
                           },
                           56),  // IFD1, at 56
                       B({"Maker\0", 6}), U16s(kLE, {1, 0x0103, kTypeShort}),
                       U32s(kLE, {1, 6})});  // no next-IFD offset
  ASSERT_EQ(tiff.size(), 70u);
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value());
  Ifd gps =
      MakeIfd({MakeEntry(0x0001, kTypeAscii, B({"N\0", 2})),
               MakeEntry(0x0002, kTypeRational, test::Rationals(kLE, {{1, 1}, {2, 1}, {3, 1}}))});
  Bytes out = AppendGps(tiff, *read, gps, 65535).value();

  // The old block, but for the header's IFD0 offset; zeros end IFD1's chain.
  EXPECT_EQ(Slice(out, 0, 4), Slice(tiff, 0, 4));
  EXPECT_EQ(Slice(out, 8, 70), Slice(tiff, 8, 70));
  EXPECT_EQ(Slice(out, 70, 74), Bytes(4, 0));
  // IFD0's copy at 74: its entries as they stood, the pointer in tag order, IFD1 next.
  EXPECT_EQ(Get32(kLE, &out[4]), 74u);
  EXPECT_EQ(Slice(out, 74, 128), RawIfd({{0x010F, kTypeAscii, 6, 50},
                                         {0x0133, 99, 1, 0xDEADBEEF},
                                         {kTagGpsIfd, kTypeLong, 1, 128},
                                         {0x9000, kTypeShort, 1, 7}},
                                        56));
  // The GPS directory at 128, its rationals after it, the last thing in the block.
  EXPECT_EQ(
      Slice(out, 128, 158),
      Concat({U16s(kLE, {2}), U16s(kLE, {0x0001, kTypeAscii}), U32s(kLE, {2}), B({"N\0\0\0", 4}),
              U16s(kLE, {0x0002, kTypeRational}), U32s(kLE, {3, 158, 0})}));
  EXPECT_EQ(Slice(out, 158, out.size()), test::Rationals(kLE, {{1, 1}, {2, 1}, {3, 1}}));

  auto again = ParseExif(out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ValueOf(again->ifd0, 0x010F), B({"Maker\0", 6}));
  ASSERT_TRUE(again->gps.has_value());
  EXPECT_THAT(Tags(*again->gps), ElementsAre(0x0001, 0x0002));
  ASSERT_EQ(again->chain.size(), 1u);
  EXPECT_THAT(Tags(again->chain[0]), ElementsAre(0x0103));
}

// IFD0 with a GPS pointer: only its value changes. Kept entries stay where they lie, or as
// they stood when the structure cannot hold them; the block's odd end is padded.
TEST(AppendGps, RepointsAnExistingPointer) {
  Bytes tiff = Concat({kHeader, RawIfd({{kTagGpsIfd, kTypeLong, 1, 26}}, 0),
                       RawIfd(
                           {
                               {0x0000, kTypeByte, 4, 0x00000202},
                               {0x0011, kTypeRational, 1, 68},
                               {0x0020, 99, 5, 0x12345678},
                           },
                           0),
                       test::Rationals(kLE, {{123, 1}}), B("x")});
  ASSERT_EQ(tiff.size(), 77u);
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value() && read->gps.has_value());
  Ifd gps = *read->gps;
  gps.Put(MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})));
  Bytes out = AppendGps(tiff, *read, gps, 65535).value();

  EXPECT_EQ(Slice(out, 0, 18), Slice(tiff, 0, 18));
  EXPECT_EQ(Get32(kLE, &out[18]), 78u);
  EXPECT_EQ(Slice(out, 22, 78), Concat({Slice(tiff, 22, 77), {0}}));
  EXPECT_EQ(Slice(out, 78, out.size()), RawIfd(
                                            {
                                                {0x0000, kTypeByte, 4, 0x00000202},
                                                {0x0001, kTypeAscii, 2, 0x0053},
                                                {0x0011, kTypeRational, 1, 68},
                                                {0x0020, 99, 5, 0x12345678},
                                            },
                                            0));

  // Written again with the same entries, nothing changes.
  auto again = ParseExif(out);
  ASSERT_TRUE(again.has_value() && again->gps.has_value());
  EXPECT_EQ(AppendGps(out, *again, *again->gps, 65535).value(), out);
}

// Only what the structure could not hold comes over from the old directory as it stood: an
// entry the caller took out of the structure stays out.
TEST(AppendGps, AnEntryTheCallerDroppedStaysOut) {
  Bytes tiff = Concat({kHeader, RawIfd({{kTagGpsIfd, kTypeLong, 1, 26}}, 0),
                       RawIfd({{0x0011, kTypeRational, 1, 44}, {0x0020, 99, 5, 0x12345678}}, 0),
                       test::Rationals(kLE, {{123, 1}})});
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value() && read->gps.has_value());
  Ifd gps = *read->gps;
  std::erase_if(gps.entries, [](const Entry& e) { return e.tag == 0x0011; });
  gps.Put(MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})));
  Bytes out = AppendGps(tiff, *read, gps, 65535).value();
  auto again = ParseExif(out);
  ASSERT_TRUE(again.has_value() && again->gps_offset.has_value());
  EXPECT_THAT(Tags(*again->gps), ElementsAre(0x0001));
  // The entry of an unknown type, which no structure holds, is still there as it stood.
  EXPECT_EQ(Slice(out, *again->gps_offset, *again->gps_offset + 2), U16s(kLE, {2}));
  EXPECT_EQ(Slice(out, *again->gps_offset + 14, *again->gps_offset + 26),
            Concat({U16s(kLE, {0x0020, 99}), U32s(kLE, {5, 0x12345678})}));
}

// The Exif pointer names the offset just past the block, where the GPS directory would go.
TEST(AppendGps, NewDataStaysClearOfDirectoriesPastTheEnd) {
  Bytes tiff = Concat({kHeader, RawIfd({{kTagExifIfd, kTypeLong, 1, 26}}, 0)});
  ASSERT_EQ(tiff.size(), 26u);
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->exif.has_value());
  Ifd gps = MakeIfd({MakeEntry(0x0001, kTypeAscii, B({"N\0", 2}))});
  Bytes out = AppendGps(tiff, *read, gps, 65535).value();

  // An empty directory there, with no next one; the copy of IFD0 (2 entries) and the GPS
  // directory after it.
  EXPECT_EQ(Slice(out, 26, 32), Bytes(6, 0));
  EXPECT_EQ(Get32(kLE, &out[4]), 32u);
  auto again = ParseExif(out);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->exif.has_value());
  EXPECT_TRUE(again->exif->entries.empty());
  ASSERT_TRUE(again->gps.has_value());
  EXPECT_EQ(again->gps_offset, 32u + 2 + 24 + 4);
  EXPECT_THAT(Tags(*again->gps), ElementsAre(0x0001));
}

// The Exif pointer has three values running past the end, so the old block reads no Exif
// directory; the grown block would read one, named by the first value, where the GPS
// directory goes (after the 30 bytes of IFD0's copy at 30). The block is refused rather than
// written with a position nobody reads back.
TEST(AppendGps, RefusedWhenAPointerPastTheEndWouldReachTheNewDirectory) {
  Bytes tiff = Concat({kHeader, RawIfd({{kTagExifIfd, kTypeLong, 3, 26}}, 0), U32s(kLE, {60})});
  ASSERT_EQ(tiff.size(), 30u);
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->exif.has_value());
  Ifd gps = MakeIfd({MakeEntry(0x0001, kTypeAscii, B({"N\0", 2}))});
  auto refused = AppendGps(tiff, *read, gps, 65535);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("would not read back"));

  // Named elsewhere, the pointer reads a directory of its own and the GPS one reads as written.
  tiff = Concat({kHeader, RawIfd({{kTagExifIfd, kTypeLong, 3, 26}}, 0), U32s(kLE, {8})});
  read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value());
  auto again = ParseExif(AppendGps(tiff, *read, gps, 65535).value());
  ASSERT_TRUE(again.has_value() && again->gps.has_value());
  EXPECT_THAT(Tags(*again->gps), ElementsAre(0x0001));
}

// A kept GPS value that takes in the pointer's 4 bytes would read the new offset as its own
// bytes: it is copied behind the new directory instead, as it was.
TEST(AppendGps, AKeptValueOverThePointerIsCopied) {
  // IFD0 at 8 holds the pointer's value at 18..21; the value of 0x001B is bytes 16..23.
  Bytes tiff = Concat({kHeader, RawIfd({{kTagGpsIfd, kTypeLong, 1, 26}}, 0),
                       RawIfd({{0x001B, kTypeUndefined, 8, 16}}, 0)});
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value() && read->gps.has_value());
  const Bytes kept = ValueOf(*read->gps, 0x001B);
  ASSERT_EQ(kept, Slice(tiff, 16, 24));
  Ifd gps = *read->gps;
  gps.Put(MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})));
  Bytes out = AppendGps(tiff, *read, gps, 65535).value();

  EXPECT_NE(Slice(out, 16, 24), kept);  // the pointer moved
  auto again = ParseExif(out);
  ASSERT_TRUE(again.has_value() && again->gps.has_value());
  EXPECT_EQ(ValueOf(*again->gps, 0x001B), kept);
  EXPECT_EQ(ValueOf(*again->gps, 0x0001), B({"S\0", 2}));
}

TEST(AppendGps, APointerOfAnotherTypeIsReplacedInACopy) {
  Bytes tiff =
      Concat({kHeader, RawIfd({{0x0100, kTypeShort, 1, 64}, {kTagGpsIfd, kTypeShort, 1, 38}}, 0),
              RawIfd({{0x0000, kTypeByte, 4, 0x00000202}}, 0)});
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value() && read->gps.has_value());
  Ifd gps = *read->gps;
  gps.Put(MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})));
  Bytes out = AppendGps(tiff, *read, gps, 65535).value();

  EXPECT_EQ(Slice(out, 8, tiff.size()), Slice(tiff, 8, tiff.size()));
  std::uint32_t ifd0 = Get32(kLE, &out[4]);
  EXPECT_EQ(ifd0, tiff.size());
  std::uint32_t gps_at = ifd0 + 2 + 24 + 4;
  EXPECT_EQ(Slice(out, ifd0, gps_at),
            RawIfd({{0x0100, kTypeShort, 1, 64}, {kTagGpsIfd, kTypeLong, 1, gps_at}}, 0));
  EXPECT_EQ(Get16(kLE, &out[gps_at]), 2);
}

TEST(TiffBytes, HoldsDisjointRegionsAndReadsWhatOneOfThemHoldsWhole) {
  TiffBytes file(100);
  EXPECT_TRUE(file.Hold(10, Bytes(10, 'a')));
  EXPECT_TRUE(file.Hold(20, Bytes(5, 'b')));    // right after the first
  EXPECT_FALSE(file.Hold(15, Bytes(10, 'c')));  // overlaps both
  EXPECT_FALSE(file.Hold(5, Bytes(6, 'c')));    // overlaps the first
  EXPECT_FALSE(file.Hold(98, Bytes(3, 'c')));   // past the end
  EXPECT_TRUE(file.Hold(95, Bytes(5, 'd')));    // up to the end
  EXPECT_EQ(file.size(), 100u);

  auto a = file.Get(12, 8);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Bytes(a->begin(), a->end()), Bytes(8, 'a'));
  EXPECT_EQ(file.OffsetOf(*a), 12u);
  EXPECT_EQ(file.OffsetOf(file.Get(24, 1).value()), 24u);
  EXPECT_TRUE(file.Get(20, 0).has_value());
  EXPECT_FALSE(file.Get(18, 4).has_value());  // across two regions
  EXPECT_FALSE(file.Get(0, 1).has_value());
  EXPECT_FALSE(file.Get(30, 1).has_value());
  EXPECT_FALSE(file.Get(99, 2).has_value());
  const Bytes elsewhere(8, 'a');
  EXPECT_FALSE(file.OffsetOf(elsewhere).has_value());

  // A copy shares what it holds: its spans are the same bytes.
  TiffBytes copy = file;
  EXPECT_EQ(copy.Get(12, 8)->data(), a->data());
}

// A file held in part (header, IFD0 and the GPS directory with its values) reads the same GPS
// directory as the whole, and grows the same way: the rule is one, whatever is held.
TEST(GrowGps, APartialViewGrowsAsTheWholeBlock) {
  // IFD0 at 8 (2 entries, 30 bytes) with an Exif pointer to 38 and a GPS pointer to 56; the
  // Exif IFD at 38 (1 entry, 18 bytes), the GPS IFD at 56 (2 entries, 30 bytes) and its
  // rational at 86.
  Bytes tiff =
      Concat({kHeader, RawIfd({{kTagExifIfd, kTypeLong, 1, 38}, {kTagGpsIfd, kTypeLong, 1, 56}}, 0),
              RawIfd({{0x9000, kTypeUndefined, 4, 0x31333230}}, 0),
              RawIfd({{0x0000, kTypeByte, 4, 0x00000202}, {0x0011, kTypeRational, 1, 86}}, 0),
              test::Rationals(kLE, {{123, 1}}), Bytes(40, 'x')});
  auto slice = [&](std::size_t from, std::size_t to) { return Slice(tiff, from, to); };
  TiffBytes part(tiff.size());
  ASSERT_TRUE(part.Hold(0, slice(0, 38)));
  ASSERT_TRUE(part.Hold(56, slice(56, 94)));
  auto whole = ParseExif(tiff);
  auto held = ParseExif(part);
  ASSERT_TRUE(whole.has_value() && held.has_value());
  EXPECT_FALSE(held->exif.has_value());
  ASSERT_TRUE(held->gps.has_value());
  EXPECT_EQ(held->gps_offset, 56u);
  EXPECT_EQ(held->gps_pointer, 56u);
  EXPECT_THAT(Tags(*held->gps), ElementsAre(0x0000, 0x0011));
  EXPECT_EQ(ValueOf(*held->gps, 0x0011), ValueOf(*whole->gps, 0x0011));

  Ifd gps = *held->gps;
  gps.Put(MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})));
  auto never = [](std::uint64_t) { return Error("too large"); };
  auto grown = GrowGps(part, *held, gps, tiff.size(), 1 << 20, "file", never);
  ASSERT_TRUE(grown.has_value()) << grown.error().message();
  EXPECT_FALSE(grown->unchanged);
  EXPECT_EQ(grown->at, tiff.size());
  EXPECT_EQ(grown->field_at, 8u + 2 + 12 + 8);  // the GPS pointer's value
  Bytes out = Concat({tiff, grown->bytes});
  std::copy(grown->field.begin(), grown->field.end(), out.begin() + 30);
  Ifd whole_gps = *whole->gps;
  whole_gps.Put(MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})));
  EXPECT_EQ(out, AppendGps(tiff, *whole, whole_gps, 1 << 20).value());
  // The kept rational stays where it was, in the part of the file held.
  EXPECT_TRUE(ReadsBack(ParseExif(out), grown->gps_at, gps));
  EXPECT_EQ(Get32(kLE, &out[grown->gps_at + 2 + 2 * 12 + 8]), 86u);

  // The directory as it stands: nothing to do. Past the limit: the caller's error.
  EXPECT_TRUE(GrowGps(part, *held, *held->gps, tiff.size(), 1 << 20, "file", never)->unchanged);
  auto refused = GrowGps(part, *held, gps, tiff.size(), tiff.size() + 10, "file",
                         [](std::uint64_t end) { return Error(fmt::format("ends at {}", end)); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("ends at {}", out.size()));
}

TEST(AppendGps, Limit) {
  Bytes tiff = Concat({kHeader, RawIfd({}, 0)});
  auto read = ParseExif(tiff);
  ASSERT_TRUE(read.has_value());
  Ifd gps = MakeIfd({MakeEntry(0x001B, kTypeUndefined, Bytes(100, 'c'))});
  std::size_t size = AppendGps(tiff, *read, gps, 65535)->size();
  EXPECT_EQ(size, tiff.size() + 2 + 12 + 4 + 100 + 2 + 12 + 4);
  EXPECT_TRUE(AppendGps(tiff, *read, gps, size).has_value());
  auto refused = AppendGps(tiff, *read, gps, size - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("Exif block too large"));
  // A count that claims more than the block could ever hold is refused before any allocation.
  gps = MakeIfd({Entry::Make(0x001B, kTypeRational, 0xFFFFFFFF, {})});
  EXPECT_FALSE(AppendGps(tiff, *read, gps, 65535).has_value());
}

// Which date says when a picture was taken, and with which offset: the first of
// DateTimeOriginal, DateTimeDigitized and IFD0's DateTime that reads.
TEST(CaptureTime, TheFirstDateThatReadsWithItsOwnOffset) {
  using std::chrono::hours;
  auto ascii = [](std::uint16_t tag, std::string_view text) {
    return MakeEntry(tag, kTypeAscii, B(std::string(text) + '\0'));
  };
  const Entry original = ascii(kTagDateTimeOriginal, "2008:05:06 12:00:00");
  const Entry digitized = ascii(kTagDateTimeDigitized, "2008:05:06 12:00:01");
  const Entry modified = ascii(kTagDateTime, "2008:07:31 10:05:49");
  const Entry blank = ascii(kTagDateTimeOriginal, "    :  :     :  :  ");
  struct Case {
    const char* name;
    Ifd ifd0;
    std::optional<Ifd> exif;
    std::optional<std::chrono::system_clock::time_point> clock;
    std::optional<hours> offset;
  };
  const auto may = test::Utc(2008, 5, 6, 12, 0, std::chrono::seconds(0));
  const auto july = test::Utc(2008, 7, 31, 10, 5, std::chrono::seconds(49));
  const Case cases[] = {
      {"no date", MakeIfd({}), MakeIfd({}), std::nullopt, std::nullopt},
      {"the original first", MakeIfd({modified}),
       MakeIfd({original, digitized, ascii(kTagOffsetTime, "+05:00"),
                ascii(kTagOffsetTimeOriginal, "+02:00")}),
       may, hours(2)},
      {"then the digitized", MakeIfd({modified}),
       MakeIfd({digitized, ascii(kTagOffsetTimeOriginal, "+02:00")}), may + std::chrono::seconds(1),
       std::nullopt},
      {"then IFD0's, with its own offset", MakeIfd({modified}),
       MakeIfd({blank, ascii(kTagOffsetTime, "-03:00"), ascii(kTagOffsetTimeOriginal, "+02:00")}),
       july, hours(-3)},
      {"IFD0's without an Exif directory", MakeIfd({modified}), std::nullopt, july, std::nullopt},
      {"IFD0's blank", MakeIfd({ascii(kTagDateTime, "")}), MakeIfd({}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExifBlock block;
    block.ifd0 = c.ifd0;
    block.exif = c.exif;
    std::optional<ClockTime> taken = CaptureTime(block);
    ASSERT_EQ(taken.has_value(), c.clock.has_value());
    if (!taken) continue;
    EXPECT_EQ(taken->clock, *c.clock);
    EXPECT_EQ(taken->offset, c.offset);
  }
}

}  // namespace
}  // namespace lodemark::tiff
