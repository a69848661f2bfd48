// The Exif (TIFF) block of a JPEG file as a structure: IFD0, the Exif, GPS and
// Interoperability directories, and the chain of further IFDs with their thumbnails. Reading
// takes untrusted bytes. Writing either lays a new block out (WriteExif), or gives a block read
// a new GPS directory while every byte of it stays where it was (AppendGps): cameras address
// data in the block by its offset from the TIFF header, from places no reader can list (maker
// notes, strip thumbnails, SubIFDs, entries of unknown types), so nothing of it may move.
// Reading and growing also work on a large TIFF file of which only some regions are held in
// memory (TiffBytes, GrowGps), so that a raw file follows the same rule as an Exif block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace lodemark::tiff {

// Exif field types by their standard numbers (only those this module writes).
inline constexpr std::uint16_t kTypeByte = 1;
inline constexpr std::uint16_t kTypeAscii = 2;
inline constexpr std::uint16_t kTypeShort = 3;
inline constexpr std::uint16_t kTypeLong = 4;
inline constexpr std::uint16_t kTypeRational = 5;
inline constexpr std::uint16_t kTypeUndefined = 7;

// Tags whose values are offsets, rewritten on every write.
inline constexpr std::uint16_t kTagExifIfd = 0x8769;
inline constexpr std::uint16_t kTagGpsIfd = 0x8825;
inline constexpr std::uint16_t kTagInteropIfd = 0xA005;
inline constexpr std::uint16_t kTagThumbnailOffset = 0x0201;
inline constexpr std::uint16_t kTagThumbnailLength = 0x0202;

// Further IFDs after IFD0 that are read; an IFD offset seen before also ends the chain.
inline constexpr std::size_t kMaxChain = 16;

// Bytes per value of a field type; 0 for a type this module does not know.
std::size_t TypeSize(std::uint16_t type);

// A directory entry as it stands in a file, its value or offset field untouched.
struct RawEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> field{};
};

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  // In the block's byte order. Either a view of the bytes read (which the caller keeps alive)
  // or of `owned`. Shorter than count × TypeSize(type) only for a made entry; zeros complete it.
  std::span<const std::uint8_t> value;
  std::shared_ptr<const std::vector<std::uint8_t>> owned;

  static Entry Make(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                    std::vector<std::uint8_t> value);
};

struct Ifd {
  std::vector<Entry> entries;  // ascending tag order, one entry per tag
  // For the IFDs of the chain after IFD0: the thumbnail that 0x0201/0x0202 point at.
  std::optional<std::span<const std::uint8_t>> thumbnail;

  const Entry* Find(std::uint16_t tag) const;
  // Puts e in tag order, in place of an entry with the same tag.
  void Put(Entry e);
};

struct ExifBlock {
  ByteOrder order = ByteOrder::kLittle;
  Ifd ifd0;  // without the pointer entries: those follow from the directories below
  std::optional<Ifd> exif;
  std::optional<Ifd> gps;
  std::optional<std::uint32_t> gps_offset;  // where ParseExif read `gps`
  // The offset IFD0's GPS pointer names, whether a directory could be read there or not.
  std::optional<std::uint32_t> gps_pointer;
  // Every directory offset ParseExif followed, whether a directory could be read there or not.
  std::vector<std::uint32_t> directory_offsets;
  std::optional<Ifd> interop;
  std::vector<Ifd> chain;  // IFD1 and on
};

// The bytes of a TIFF file at their offsets: all of them (an Exif block in memory), or the
// regions of a large file that a codec has read. Bytes that no single region holds whole read
// as if they lay outside the file.
class TiffBytes {
 public:
  // The whole block; the caller keeps the bytes alive.
  explicit TiffBytes(std::span<const std::uint8_t> whole);
  // A file of `size` bytes, none of them held yet.
  explicit TiffBytes(std::uint64_t size) : size_(size) {}

  // Holds `bytes` as the file's from `offset` on. False, and nothing held, when they reach past
  // size() or overlap a region held before. Spans that Get returned stay valid, and so do they
  // in copies of this object.
  bool Hold(std::uint64_t offset, std::vector<std::uint8_t> bytes);

  std::uint64_t size() const { return size_; }
  // The bytes from offset on, length of them, when one region holds them all.
  std::optional<std::span<const std::uint8_t>> Get(std::uint64_t offset,
                                                   std::uint64_t length) const;
  // Where bytes that Get returned lie in the file; nullopt for bytes held anywhere else.
  std::optional<std::uint64_t> OffsetOf(std::span<const std::uint8_t> part) const;

 private:
  struct Region {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const std::vector<std::uint8_t>> owned;  // null for a viewed block
  };
  std::uint64_t size_ = 0;
  std::vector<Region> regions_;  // by offset, disjoint
};

// The structure of a TIFF block, viewing into its bytes; nullopt when the header or IFD0
// cannot be read. Entries whose values lie outside the block, of unknown type, or repeating
// an earlier entry's tag are dropped, and so are directories that cannot be read.
std::optional<ExifBlock> ParseExif(std::span<const std::uint8_t> tiff);
// The same over the regions held: a directory or value no region holds reads as absent.
std::optional<ExifBlock> ParseExif(const TiffBytes& tiff);

// The bytes of the block laid out afresh; fails when they would be longer than `limit`.
Result<std::vector<std::uint8_t>> WriteExif(const ExifBlock& block, std::size_t limit);

// The block `tiff`, which ParseExif read as `read`, with `gps` as its GPS directory.
// - `tiff` is kept byte for byte at the same offsets; what is new follows its end, at even
//   offsets. A directory at one of read.directory_offsets that reaches past the end of `tiff`
//   (cut short, or placed there by a pointer) gets zero bytes up to the end its entry count
//   claims, unless that lies beyond `limit`: it reads zeros, not the new data, for its entry
//   count, entries and next-IFD offset (so its chain ends there).
// - The GPS directory is appended last, entries in tag order and the values that do not fit in
//   an entry after it. A value that lies whole in `tiff` (of an entry kept from the old directory)
//   stays there, unless it takes in one of the bytes that change (below). Entries of the old
//   directory that `read` could not hold (of an unknown type, with a value outside the block, or an
//   offset's tag) are copied as they stood, unless `gps` has their tag.
// - If IFD0 has a GPS pointer (its first 0x8825 entry, LONG or IFD, count 1), only that entry's
//   4-byte value changes, to the new directory. Otherwise a copy of IFD0 is appended ahead of
//   the GPS directory, its entries as they stood (out-of-line values keep their offsets) with
//   any 0x8825 entry replaced by the new pointer in tag order, and the same next-IFD offset; the
//   header's IFD0 offset (bytes 4 to 7) points at the copy. Those are the only bytes of `tiff`
//   that change. The copy never ends the block: exiftool takes the bytes that follow IFD0 as the
//   room of the directories chained to it, and finds an IFD1 with more entries "short" there.
// - When the old directory as read holds the same entries (tag, type, count, value bytes) as
//   `gps`, `tiff` is returned as it is.
// Fails when the result would be longer than `limit`, or would not read its GPS directory back
// as written: an entry whose value ran past the old end reads in the grown block, and a pointer
// among them can name the new directory as its own. The caller leaves such a picture as it is.
Result<std::vector<std::uint8_t>> AppendGps(std::span<const std::uint8_t> tiff,
                                            const ExifBlock& read, const Ifd& gps,
                                            std::size_t limit);

// AppendGps as a change to a file that may be held only in part: what goes after the file and
// the one field of it that changes. The new bytes start at `at` (even, chosen by the caller at
// or after the file's end and whatever it claims beyond that); the caller fills the gap with
// zeros. `tiff` must hold the header, IFD0 and the old GPS directory as ParseExif read them
// into `read`. Errors, `what` naming the file: "<what> has no header", "<what>: IFD0 cannot be
// read", "<what> too large: too many entries", and too_large(end) when the grown file would end
// past `limit`. The read-back check is the caller's (ReadsBack).
struct GpsGrowth {
  bool unchanged = false;  // the directory is there already: nothing to write, nothing else set
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t field_at = 0;  // 4 (the header's IFD0 offset) or IFD0's GPS pointer value
  std::array<std::uint8_t, 4> field{};
  std::uint64_t gps_at = 0;  // where the new GPS directory starts
};
Result<GpsGrowth> GrowGps(const TiffBytes& tiff, const ExifBlock& read, const Ifd& gps,
                          std::uint64_t at, std::uint64_t limit, std::string_view what,
                          const std::function<Error(std::uint64_t)>& too_large);

// Whether `grown`, the structure read from a grown file, reads its GPS directory at gps_at with
// every entry of `gps` as it is there. Entries the old directory could not read may read now,
// from the grown file; they stay.
bool ReadsBack(const std::optional<ExifBlock>& grown, std::uint64_t gps_at, const Ifd& gps);

}  // namespace lodemark::tiff
