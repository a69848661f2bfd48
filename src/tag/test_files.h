// Files for the tests of the check and of the pass, built at test time: photos that say when
// they were taken, and the files a pass can never tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testutil.h"
#include "tiff/taken.h"
#include "tiff/test_tiff.h"

namespace lodemark::tag::test {

// "YYYY:MM:DD HH:MM:SS" of t.
inline std::string ExifDate(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02u:%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

// A small JPEG whose Exif block is `block`.
inline std::string JpegWithBlock(const tiff::ExifBlock& block, int seed = 1) {
  const tiff::test::Bytes tiff = tiff::WriteExif(block, 1 << 20).value();
  const std::size_t length = 2 + 6 + tiff.size();
  std::string app1 = {'\xff', '\xe1', static_cast<char>(length >> 8), static_cast<char>(length)};
  app1 += std::string("Exif\0\0", 6);
  app1.append(tiff.begin(), tiff.end());
  const std::string plain = testing::SmallJpeg(seed);
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

// A small JPEG whose Exif block holds IFD0 with a make, and an Exif directory with `exif_entries`.
inline std::string JpegWithExif(std::initializer_list<tiff::Entry> exif_entries, int seed = 1) {
  using namespace tiff::test;
  tiff::ExifBlock block;
  block.ifd0 = MakeIfd({MakeEntry(0x010F, tiff::kTypeAscii, B({"Camera\0", 7}))});
  block.exif = MakeIfd(exif_entries);
  return JpegWithBlock(block, seed);
}

// A photo as an image editor exports it: IFD0 names the editor and holds when it last changed
// the file (DateTime, "YYYY:MM:DD HH:MM:SS"); the Exif directory holds no date.
inline std::string EditedJpeg(const std::string& modified) {
  using namespace tiff::test;
  tiff::ExifBlock block;
  block.ifd0 = MakeIfd({MakeEntry(0x0131, tiff::kTypeAscii, B({"GIMP 2.4.6\0", 11})),
                        MakeEntry(tiff::kTagDateTime, tiff::kTypeAscii,
                                  B(std::string_view(modified.c_str(), modified.size() + 1)))});
  block.exif = MakeIfd({MakeEntry(0xA001, tiff::kTypeShort, U16s(block.order, {1}))});
  return JpegWithBlock(block);
}

// A camera photo taken at `taken` as its Exif dates say, with an OffsetTimeOriginal when
// offset is not empty.
inline std::string CameraJpeg(const std::string& taken, const std::string& offset = "",
                              int seed = 1) {
  using namespace tiff::test;
  auto ascii = [](const std::string& s) { return B(std::string_view(s.c_str(), s.size() + 1)); };
  if (offset.empty()) {
    return JpegWithExif({MakeEntry(tiff::kTagDateTimeOriginal, tiff::kTypeAscii, ascii(taken)),
                         MakeEntry(tiff::kTagDateTimeDigitized, tiff::kTypeAscii, ascii(taken))},
                        seed);
  }
  return JpegWithExif({MakeEntry(tiff::kTagDateTimeOriginal, tiff::kTypeAscii, ascii(taken)),
                       MakeEntry(tiff::kTagDateTimeDigitized, tiff::kTypeAscii, ascii(taken)),
                       MakeEntry(tiff::kTagOffsetTimeOriginal, tiff::kTypeAscii, ascii(offset))},
                      seed);
}

// A JPEG whose Exif block fills its segment so that no GPS directory fits: a maker note takes
// the room.
inline std::string FullExifJpeg() {
  using namespace tiff::test;
  return JpegWithExif({MakeEntry(0x927C, tiff::kTypeUndefined, Bytes(65400, 0x4d))});
}

// A classic TIFF file whose one strip claims to reach past 4 GiB, named .dng by the caller.
inline std::string DngClaimingPast4GiB() {
  using namespace tiff::test;
  tiff::ExifBlock block;
  block.order = ByteOrder::kLittle;
  block.ifd0 = MakeIfd({MakeEntry(0x0100, tiff::kTypeLong, U32s(block.order, {64})),
                        MakeEntry(0x0101, tiff::kTypeLong, U32s(block.order, {48})),
                        MakeEntry(0x0111, tiff::kTypeLong, U32s(block.order, {8})),
                        MakeEntry(0x0117, tiff::kTypeLong, U32s(block.order, {0xFFFFFF00u}))});
  const Bytes bytes = Tiff(block);
  return std::string(bytes.begin(), bytes.end());
}

// A PNG image (its signature and a header chunk), as a file saved under a .jpg name holds it.
inline std::string PngBytes() {
  return std::string(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0\x90\x91\x68\x36", 33);
}

}  // namespace lodemark::tag::test
