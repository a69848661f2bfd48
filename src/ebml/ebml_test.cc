/*
 * Builds small EBML files in memory, element by element, and checks what ReadMetadata returns for
 * them. Two tables cover accepted and refused heads; their files, and the prefixes of one
 * recording, also go through BrokenInvariant, where an empty string means that nothing broke. Two
 * special sources then check what plain bytes cannot show: that a read error reaches the caller,
 * and that the number of reads stays bounded.
 */
#include "ebml/ebml.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "ebml/test_ebml.h"

namespace lodemark::ebml {
namespace {

using namespace test;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// A whole second, because the reader drops fractions of one and the tests compare for equality.
const sys_seconds kMade = sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours(10);

Bytes Info(const Bytes& children) { return Element(kInfo, children); }
// The reader does not know this ID and steps over the element by its size, so the position 60 in
// it is never followed and need not point at Info.
Bytes SeekHead() {
  return Element(kSeekHead,
                 Concat({Element(0x4DBB, Concat({Element(0x53AB, Id(kInfo)), Uint(0x53AC, 60)}))}));
}
// Each Void takes two bytes, its ID and a size byte holding only the length marker, so n of them
// use up n header reads at almost no cost in file size.
Bytes Voids(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), {0xEC, 0x80});  // a Void of no data
  return out;
}
// The walk ends at this element's ID, so its contents only need to be present. The 40 bytes of
// block data come last, which leaves room to cut a finished file's tail without touching Info.
Bytes Cluster() {
  return Element(kCluster, Concat({Uint(0xE7, 0, 1), Element(0xA3, Bytes(40, 7))}));
}
Bytes Tracks() { return Element(kTracks, Element(0xAE, Uint(0xD7, 1, 1))); }

// A finished recording as matroskamux leaves it: SeekHead and Void first, then Info.
Bytes Finished(std::string_view doc_type, const Bytes& info) {
  return Concat(
      {EbmlHeader(doc_type), Element(kSegment, Concat({SeekHead(), Element(kVoid, Bytes(26, 0)),
                                                       Info(info), Tracks(), Cluster()}))});
}

// What one file must give; nullopt means that the field must be absent, not that it goes
// unchecked.
struct Good {
  const char* name;
  Bytes file;
  std::string doc_type;
  std::optional<sys_seconds> made;
  std::optional<seconds> length;
};

TEST(ReadMetadata, ReadsTheDocTypeDateAndLengthOfEveryLayout) {
  const Bytes date = DateUtc(kMade);
  // Lengths are ticks times scale, cut to whole seconds: 90500 ticks of 1,000,000 ns are 90.5 s,
  // read as 90, while at a scale of 1,000,000,000 they are 90500 s. The 4-byte 100.0f gives 0.1 s,
  // hence a length of 0 rather than none.
  const Bytes duration = Float(kDuration, 90500.0);  // ms at the default scale
  // The date before 2001 is -1,500,000,000 ns: division gives -1 with a negative remainder, so the
  // reader goes one lower, to -2 s. In the case with too many elements, the EBML header and the
  // Segment take two of the 1024 headers, so the walk gives up at the 1023rd Void; inside the
  // Segment that only leaves the times absent.
  const Good cases[] = {
      {"WebM as webmmux finishes it", Finished("webm", Concat({duration, date})), "webm", kMade,
       seconds(90)},
      {"Matroska, scale in seconds",
       Finished("matroska", Concat({Uint(kTimestampScale, 1'000'000'000, 4), duration, date})),
       "matroska", kMade, seconds(90500)},
      {"a 4-byte Duration",
       Finished("webm", Concat({date, Element(kDuration, {0x42, 0xC8, 0, 0})})),  // 100.0f
       "webm", kMade, seconds(0)},
      {"live: Segment and Cluster of unknown size, Info first",
       Concat({EbmlHeader("matroska"),
               Unsized(kSegment, Concat({Info(date), Tracks(), Unsized(kCluster, Bytes(30, 1))}))}),
       "matroska", kMade, std::nullopt},
      {"a copy cut short in its media",
       [&] {
         // The last 20 bytes lie within the Cluster's block data, so Info stays whole while the
         // Segment now claims more than the file holds.
         Bytes b = Finished("webm", date);
         b.resize(b.size() - 20);
         return b;
       }(),
       "webm", kMade, std::nullopt},
      {"Void before the Segment",
       Concat({EbmlHeader("webm"), Element(kVoid, Bytes(3, 0)), Element(kSegment, Info(date))}),
       "webm", kMade, std::nullopt},
      {"DateUTC before 2001, to the second below",
       Finished("webm", Uint(kDateUtc, static_cast<std::uint64_t>(-1'500'000'000))), "webm",
       sys_seconds(seconds(978307200 - 2)), std::nullopt},
      {"DateUTC of no bytes is the millennium", Finished("webm", Element(kDateUtc, {})), "webm",
       sys_seconds(seconds(978307200)), std::nullopt},
      {"two DateUTCs: the first counts",
       Finished("webm", Concat({date, DateUtc(kMade + std::chrono::hours(1))})), "webm", kMade,
       std::nullopt},
      {"no DateUTC", Finished("webm", duration), "webm", std::nullopt, seconds(90)},
      {"a Duration that is not a length",
       Finished("webm", Concat({Float(kDuration, std::nan("")), date})), "webm", kMade,
       std::nullopt},
      {"a negative Duration", Finished("webm", Concat({Float(kDuration, -5), date})), "webm", kMade,
       std::nullopt},
      {"DateUTC of 4 bytes is not one", Finished("webm", Uint(kDateUtc, 5, 4)), "webm",
       std::nullopt, std::nullopt},
      {"media before Info", Concat({EbmlHeader("webm"), Element(kSegment, Concat({Cluster(), Info(date)}))}),
       "webm", std::nullopt, std::nullopt},
      {"an element of unknown size before Info",
       Concat({EbmlHeader("webm"), Unsized(kSegment, Concat({Unsized(kTracks, {}), Info(date)}))}),
       "webm", std::nullopt, std::nullopt},
      {"a damaged element before Info",
       Concat({EbmlHeader("webm"), Element(kSegment, Concat({Bytes{0x42, 0x00}, Info(date)}))}),
       "webm", std::nullopt, std::nullopt},
      {"more elements before Info than are read",
       Concat({EbmlHeader("webm"), Element(kSegment, Concat({Voids(kMaxElements), Info(date)}))}),
       "webm", std::nullopt, std::nullopt},
      {"an empty Segment", Concat({EbmlHeader("matroska"), Element(kSegment, {})}), "matroska",
       std::nullopt, std::nullopt},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    splice::MemorySource src(c.file);
    Result<Metadata> m = ReadMetadata(src);
    // Stops the whole test at the first refused file, since m must hold a value for the lines
    // below; the trace names the case.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->doc_type, c.doc_type);
    EXPECT_EQ(m->made, c.made);
    EXPECT_EQ(m->length, c.length);
    EXPECT_EQ(BrokenInvariant(c.file), "");
  }
}

TEST(ReadMetadata, AHeadThatDoesNotReadAsEbmlIsRefusedWithItsReason) {
  // A sound Segment, so that where it follows a bad header the refusal can only come from what
  // stands before it.
  const Bytes segment = Element(kSegment, Info(DateUtc(kMade)));
  const Bytes header = EbmlHeader("webm");
  struct Bad {
    const char* name;
    Bytes file;
    std::string reason;
  };
  // The order of the checks decides the reason: two matching magic bytes already count as a
  // damaged header, while an empty file does not. The damaged child starts at 5, after a 4-byte ID
  // and a 1-byte size, and claims 5 bytes where 1 is left. Too many Voids are an error here,
  // unlike inside the Segment, because the Segment is never found.
  const Bad cases[] = {
      {"empty", {}, "not a WebM or Matroska file: no EBML header"},
      {"an MP4 renamed", Concat({Bytes{0, 0, 0, 0x18}, B("ftypisom")}),
       "not a WebM or Matroska file: no EBML header"},
      {"a JPEG renamed", Bytes{0xFF, 0xD8, 0xFF, 0xE0},
       "not a WebM or Matroska file: no EBML header"},
      {"two bytes of the magic", Bytes{0x1A, 0x45}, "EBML header cut short"},
      {"the header cut short", Bytes(header.begin(), header.begin() + 10), "EBML header cut short"},
      {"a header of unknown size", Concat({Id(kEbml), UnknownSize(), B("xxxx")}),
       "EBML header malformed at 0"},
      {"a size byte of zero", Concat({Id(kEbml), Bytes{0}, B("xxxxxxxxx")}),
       "EBML header malformed at 0"},
      {"a header too large", Concat({Element(kEbml, Bytes(5000, 0xEC)), segment}),
       "EBML header too large: 5000 bytes, at most 4096 are read"},
      {"a damaged child", Concat({Element(kEbml, Bytes{0x42, 0x82, 0x85, 'w'}), segment}),
       "EBML header malformed at 5"},
      {"no DocType", Concat({Element(kEbml, Uint(0x4286, 1, 1)), segment}),
       "EBML header without a DocType"},
      {"DocType avi", Concat({EbmlHeader("avi"), segment}),
       "DocType \"avi\" is neither webm nor matroska"},
      {"DocType with odd bytes", Concat({EbmlHeader("w\"e\x01"), segment}),
       "DocType \"w\\x22e\\x01\" is neither webm nor matroska"},
      {"nothing after the header", header, "no Segment after the EBML header"},
      {"Tracks in the Segment's place", Concat({header, Tracks()}),
       "no Segment after the EBML header"},
      {"a Void of unknown size", Concat({header, Unsized(kVoid, {}), segment}),
       "no Segment after the EBML header"},
      {"too many Voids", Concat({header, Voids(kMaxElements), segment}),
       "no Segment after the EBML header"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    splice::MemorySource src(c.file);
    Result<Metadata> m = ReadMetadata(src);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.reason);
    EXPECT_EQ(BrokenInvariant(c.file), "");
  }
}

// A source whose reads fail: the error is the source's.
class FailingSource final : public splice::Source {
 public:
  std::uint64_t size() const override { return 1 << 20; }
  // Leaves the buffer untouched and fails even the first read, the one for the magic number.
  Status ReadAt(std::uint64_t, std::span<std::uint8_t>) const override {
    return Error::FromErrno(EIO, "read", "VID.mkv");
  }
};

TEST(ReadMetadata, AReadErrorIsTheSourcesError) {
  Result<Metadata> m = ReadMetadata(FailingSource());
  // The failure must not turn into "not a WebM or Matroska file", which would blame the contents
  // for a fault of the device.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read VID.mkv: input/output error");
  EXPECT_EQ(m.error().errnum(), EIO);
}

// Every prefix of a recording, as a copy or a recording cut off leaves it: no crash, no read past
// its end, and never a time that the whole file does not state.
TEST(ReadMetadata, EveryPrefixKeepsThePromises) {
  const Bytes whole = Finished("webm", Concat({Float(kDuration, 4000), DateUtc(kMade)}));
  // Runs from the empty file up to and including the whole one.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(BrokenInvariant(prefix), "") << n << " bytes";
    splice::MemorySource src(prefix);
    Result<Metadata> m = ReadMetadata(src);
    // A prefix that ends before the Segment's header is complete is refused, which is right. One
    // that ends inside Info is accepted without times, since Info then runs past its parent and is
    // not entered.
    if (!m) continue;
    EXPECT_TRUE(!m->made || *m->made == kMade) << n;
    EXPECT_TRUE(!m->length || *m->length == seconds(4)) << n;
  }
}

// However many elements a file holds before Info, the reading stays within its bound.
TEST(ReadMetadata, ReadsAreBoundedWhateverTheFileHolds) {
  const Bytes file = Concat(
      {EbmlHeader("webm"), Element(kSegment, Concat({Voids(100'000), Info(DateUtc(kMade))}))});
  CountingSource src(file);
  Result<Metadata> m = ReadMetadata(src);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->made);
  // At most one read for each of the kMaxElements headers, plus one for the magic number and one
  // for the EBML header's body. Info is never reached, so no values are read on top.
  EXPECT_LE(src.reads_, kMaxElements + 2);
  EXPECT_LE(src.bytes_, kMaxBytesRead);
}

}  // namespace
}  // namespace lodemark::ebml
