#include "dng/dng.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "base/bytes.h"
#include "tiff/gps.h"
#include "tiff/tiff.h"

namespace lodemark::dng {
namespace {

using tiff::kTagExifIfd;
using tiff::kTagGpsIfd;
using tiff::kTagInteropIfd;
using tiff::kTypeLong;
using tiff::kTypeShort;

constexpr std::uint16_t kTypeIfd = 13;
constexpr std::uint16_t kTagSubIfds = 0x014A;

// Data that directories place by offset and length, each pair an offsets tag and its lengths.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 4> kPlacedData{{
    {0x0111, 0x0117},  // StripOffsets, StripByteCounts
    {0x0144, 0x0145},  // TileOffsets, TileByteCounts
    {0x0201, 0x0202},  // JPEGInterchangeFormat, JPEGInterchangeFormatLength
    {0x0120, 0x0121},  // FreeOffsets, FreeByteCounts
}};

// What the GPS directory's values may hold in memory: larger values, or values past these
// many, are not read; their entries travel as they stood, their values where they are.
constexpr std::uint64_t kMaxValueSize = 64 * 1024;
constexpr std::size_t kMaxValues = 256;

// Overflow-safe: offset + length <= size.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Bytes per value of a field type, BigTIFF's 8-byte types included (cameras put them in
// classic files too): what a value of an unknown type claims cannot be known.
std::uint64_t UnitSize(std::uint16_t type) {
  if (type >= 16 && type <= 18) return 8;  // LONG8, SLONG8, IFD8
  return tiff::TypeSize(type);
}

// Bytes an entry's values take.
std::uint64_t ValueSize(const tiff::RawEntry& e) {
  return std::uint64_t{e.count} * UnitSize(e.type);
}

// A directory as far as the file holds it. Bytes of its entry count past the end read as zeros.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t end = 0;  // where it ends by its entry count, next-IFD offset included
  bool whole = false;     // the count and every entry lie in the file
  std::vector<tiff::RawEntry> entries;  // those that lie in the file
  std::optional<std::uint32_t> next;

  // The rule of dng.h: libtiff reads no directory of more entries than kMaxEntries, exiftool
  // none whose first entry has a type that TIFF does not define. Both tests read only bytes of
  // the file, which stay as they are, so neither reader takes the place for a directory in the
  // grown file either.
  static constexpr std::uint64_t kMaxEntries = 4096;
  bool IsNone() const {
    return count > kMaxEntries && !entries.empty() &&
           (entries[0].type == 0 || entries[0].type > kTypeIfd);
  }
};

Result<Directory> ReadDirectory(const splice::Source& file, ByteOrder order, std::uint32_t offset) {
  const std::uint64_t size = file.size();
  std::array<std::uint8_t, 2> count_bytes{};
  if (offset < size) {
    const std::uint64_t n = std::min<std::uint64_t>(2, size - offset);
    if (Status s = file.ReadAt(offset, std::span(count_bytes).first(n)); !s) {
      return std::move(s).error();
    }
  }
  const std::uint64_t count = Get16(order, count_bytes.data());
  Directory dir;
  dir.count = count;
  const std::uint64_t entries_at = std::uint64_t{offset} + 2;
  dir.end = entries_at + 12 * count + 4;
  if (entries_at > size) return dir;
  const std::uint64_t available = std::min(count, (size - entries_at) / 12);
  dir.whole = available == count;
  auto bytes = file.Read(entries_at, 12 * available);
  if (!bytes) return std::move(bytes).error();
  dir.entries.resize(available);
  for (std::size_t i = 0; i < available; ++i) {
    const std::uint8_t* p = bytes->data() + 12 * i;
    tiff::RawEntry& e = dir.entries[i];
    e.tag = Get16(order, p);
    e.type = Get16(order, p + 2);
    e.count = Get32(order, p + 4);
    std::copy(p + 8, p + 12, e.field.begin());
  }
  if (dir.whole && Within(entries_at + 12 * count, 4, size)) {
    std::array<std::uint8_t, 4> next;
    if (Status s = file.ReadAt(entries_at + 12 * count, next); !s) return std::move(s).error();
    dir.next = Get32(order, next.data());
  }
  return dir;
}

// Ranges of a file to hold in memory; overlapping and touching ones are read as one.
class Regions {
 public:
  void Add(std::uint64_t offset, std::uint64_t length) {
    if (length > 0) ranges_.emplace_back(offset, length);
  }

  Result<tiff::TiffBytes> Read(const splice::Source& file) {
    std::sort(ranges_.begin(), ranges_.end());
    tiff::TiffBytes held(file.size());
    for (std::size_t i = 0; i < ranges_.size();) {
      const std::uint64_t start = ranges_[i].first;
      std::uint64_t end = start + ranges_[i].second;
      for (++i; i < ranges_.size() && ranges_[i].first <= end; ++i) {
        end = std::max(end, ranges_[i].first + ranges_[i].second);
      }
      auto bytes = file.Read(start, end - start);
      if (!bytes) return std::move(bytes).error();
      held.Hold(start, std::move(*bytes));
    }
    return held;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// The out-of-line value of e, if it lies in the file and is small enough to hold.
void AddValue(Regions& regions, const tiff::RawEntry& e, ByteOrder order, std::uint64_t file_size) {
  const std::uint64_t size = ValueSize(e);
  if (size <= 4 || size > kMaxValueSize) return;
  const std::uint64_t at = Get32(order, e.field.data());
  if (Within(at, size, file_size)) regions.Add(at, size);
}

// IFD0's DateTime value, the Exif directory that ifd0 names, and the values of its date and
// offset entries, when they lie in the file.
Status AddCaptureTime(const splice::Source& file, ByteOrder order, const Directory& ifd0,
                      Regions& regions) {
  for (const tiff::RawEntry& e : ifd0.entries) {
    if (e.tag == tiff::kTagDateTime) AddValue(regions, e, order, file.size());
  }
  auto pointer = std::find_if(ifd0.entries.begin(), ifd0.entries.end(), [](const auto& e) {
    return e.tag == kTagExifIfd && (e.type == kTypeLong || e.type == kTypeIfd) && e.count == 1;
  });
  if (pointer == ifd0.entries.end()) return {};
  const std::uint32_t at = Get32(order, pointer->field.data());
  auto exif = ReadDirectory(file, order, at);
  if (!exif) return std::move(exif).error();
  if (!exif->whole) return {};
  regions.Add(at, std::min(exif->end, file.size()) - at);
  for (const tiff::RawEntry& e : exif->entries) {
    if (e.tag == tiff::kTagDateTimeOriginal || e.tag == tiff::kTagDateTimeDigitized ||
        e.tag == tiff::kTagOffsetTime || e.tag == tiff::kTagOffsetTimeOriginal ||
        e.tag == tiff::kTagOffsetTimeDigitized) {
      AddValue(regions, e, order, file.size());
    }
  }
  return {};
}

// The header, IFD0 and the GPS directory with its values, held; and their structure.
struct Loaded {
  tiff::TiffBytes bytes{std::uint64_t{0}};
  tiff::ExifBlock block;
};

// with_exif: the Exif directory that IFD0 names is held too, and the values of the entries of
// both that say when the photo was taken.
Result<Loaded> Load(const splice::Source& file, bool with_exif = false) {
  const std::uint64_t size = file.size();
  if (size < 8) return Error("not a TIFF file");
  std::array<std::uint8_t, 8> head;
  if (Status s = file.ReadAt(0, head); !s) return std::move(s).error();
  ByteOrder order;
  if (head[0] == 'I' && head[1] == 'I') {
    order = ByteOrder::kLittle;
  } else if (head[0] == 'M' && head[1] == 'M') {
    order = ByteOrder::kBig;
  } else {
    return Error("not a TIFF file");
  }
  const std::uint16_t version = Get16(order, &head[2]);
  if (version == 43) return Error("BigTIFF is not supported");
  if (version != 42) return Error("not a TIFF file");

  const std::uint32_t ifd0_at = Get32(order, &head[4]);
  auto ifd0 = ReadDirectory(file, order, ifd0_at);
  if (!ifd0) return std::move(ifd0).error();
  if (!ifd0->whole) return Error("TIFF IFD0 cannot be read");
  Regions regions;
  regions.Add(0, 8);
  regions.Add(ifd0_at, std::min(ifd0->end, size) - ifd0_at);
  // The pointers' values, which the structure needs to follow them.
  for (const tiff::RawEntry& e : ifd0->entries) {
    if (e.tag == kTagExifIfd || e.tag == kTagGpsIfd) AddValue(regions, e, order, size);
  }
  if (with_exif) {
    if (Status s = AddCaptureTime(file, order, *ifd0, regions); !s) return std::move(s).error();
  }
  auto held = regions.Read(file);
  if (!held) return std::move(held).error();
  auto block = tiff::ParseExif(*held);
  if (!block) return Error("TIFF IFD0 cannot be read");

  // Then the GPS directory that IFD0 names, with the values it reads.
  if (block->gps_pointer) {
    auto gps = ReadDirectory(file, order, *block->gps_pointer);
    if (!gps) return std::move(gps).error();
    if (gps->whole) {
      regions.Add(*block->gps_pointer, std::min(gps->end, size) - *block->gps_pointer);
      std::size_t values = 0;
      for (const tiff::RawEntry& e : gps->entries) {
        if (ValueSize(e) <= 4 || ValueSize(e) > kMaxValueSize) continue;
        if (++values > kMaxValues) break;
        AddValue(regions, e, order, size);
      }
      held = regions.Read(file);
      if (!held) return std::move(held).error();
      block = tiff::ParseExif(*held);
      if (!block) return Error("TIFF IFD0 cannot be read");
    }
  }
  return Loaded{std::move(*held), std::move(*block)};
}

// The numbers of a SHORT, LONG or IFD entry, read in order through a fixed buffer; those
// that lie past the end of the file are not there.
class Numbers {
 public:
  Numbers(const splice::Source& file, ByteOrder order, const tiff::RawEntry& e)
      : file_(file), order_(order), unit_(e.type == kTypeShort ? 2 : 4) {
    if (e.type != kTypeShort && e.type != kTypeLong && e.type != kTypeIfd) return;
    const std::uint64_t size = ValueSize(e);
    if (size <= 4) {
      std::copy(e.field.begin(), e.field.end(), buffer_.begin());
      have_ = e.count;
      return;
    }
    at_ = Get32(order, e.field.data());
    // Only whole numbers inside the file.
    const std::uint64_t in_file = at_ < file.size() ? (file.size() - at_) / unit_ : 0;
    left_ = std::min<std::uint64_t>(e.count, in_file);
  }

  std::uint64_t count() const { return have_ - used_ + left_; }

  // The next number; the caller asks no more than count().
  Result<std::uint32_t> Next() {
    if (used_ == have_) {
      const std::uint64_t n = std::min<std::uint64_t>(left_, buffer_.size() / unit_);
      std::span<std::uint8_t> part(buffer_.data(), static_cast<std::size_t>(n * unit_));
      if (Status s = file_.ReadAt(at_, part); !s) return std::move(s).error();
      at_ += n * unit_;
      left_ -= n;
      have_ = n;
      used_ = 0;
    }
    const std::uint8_t* p = buffer_.data() + used_++ * unit_;
    return unit_ == 2 ? Get16(order_, p) : Get32(order_, p);
  }

 private:
  const splice::Source& file_;
  ByteOrder order_;
  std::uint64_t unit_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::uint64_t have_ = 0;  // numbers in the buffer
  std::uint64_t used_ = 0;
  std::uint64_t at_ = 0;  // the next number to read from the file
  std::uint64_t left_ = 0;
};

// What the file's directories claim: where the farthest claim ends, and the places past the
// file's end that pointers name.
struct Claims {
  std::uint64_t end = 0;
  std::vector<std::uint32_t> outside;  // ascending
};

// Where the data that the file's directories claim ends: the directories themselves, their
// out-of-line values, strips, tiles and thumbnails, over IFD0 and its chain, SubIFDs (nested,
// with their chains), the Exif, Interoperability and GPS directories. A pointer at or past the
// file's end leads to no directory of the file: it is only noted (see ClaimedEnd).
class Walk {
 public:
  Walk(const splice::Source& file, ByteOrder order) : file_(file), order_(order) {}

  Result<Claims> FarthestClaim(std::uint32_t ifd0_at) {
    if (Status s = Queue(ifd0_at, Kind::kImage); !s) return std::move(s).error();
    while (!pending_.empty()) {
      auto [offset, kind] = pending_.back();
      pending_.pop_back();
      if (Status s = Visit(offset, kind); !s) return std::move(s).error();
    }
    std::sort(outside_.begin(), outside_.end());
    outside_.erase(std::unique(outside_.begin(), outside_.end()), outside_.end());
    return Claims{.end = end_, .outside = std::move(outside_)};
  }

 private:
  // Image directories (IFD0, its chain, SubIFDs) link on to others; the Exif directory names
  // the Interoperability one; the rest link nowhere, whatever their next-IFD offset says.
  enum class Kind { kImage, kExif, kLeaf };

  void Claim(std::uint64_t end) { end_ = std::max(end_, end); }

  Status Queue(std::uint32_t offset, Kind kind) {
    if (offset == 0) return {};
    // Text where a pointer belongs reads as one far past the end. Not a directory: nothing of
    // the file lies there to read, or to count against the bound. (At most one per directory
    // and one per offset read, so the bounds on those bound these.)
    if (offset >= file_.size()) {
      outside_.push_back(offset);
      return {};
    }
    if (!seen_.insert(offset).second) return {};
    if (seen_.size() > kMaxDirectories) {
      return Error(fmt::format("more than {} TIFF directories", kMaxDirectories));
    }
    pending_.emplace_back(offset, kind);
    return {};
  }

  Result<Numbers> NumbersOf(const tiff::RawEntry& e) {
    Numbers numbers(file_, order_, e);
    offsets_ += numbers.count();
    if (offsets_ > kMaxOffsets) {
      return Error(fmt::format("more than {} strip, tile or SubIFD offsets", kMaxOffsets));
    }
    return numbers;
  }

  Status QueueAll(const tiff::RawEntry& e, Kind kind) {
    auto numbers = NumbersOf(e);
    if (!numbers) return std::move(numbers).error();
    for (std::uint64_t i = numbers->count(); i > 0; --i) {
      auto offset = numbers->Next();
      if (!offset) return std::move(offset).error();
      if (Status s = Queue(*offset, kind); !s) return s;
    }
    return {};
  }

  Status ClaimPlaced(const tiff::RawEntry& offsets, const tiff::RawEntry* lengths) {
    auto at = NumbersOf(offsets);
    if (!at) return std::move(at).error();
    std::optional<Numbers> length;
    if (lengths != nullptr) {
      auto l = NumbersOf(*lengths);
      if (!l) return std::move(l).error();
      length.emplace(std::move(*l));
    }
    for (std::uint64_t i = at->count(); i > 0; --i) {
      auto offset = at->Next();
      if (!offset) return std::move(offset).error();
      std::uint64_t size = 0;
      if (length && length->count() > 0) {
        auto l = length->Next();
        if (!l) return std::move(l).error();
        size = *l;
      }
      Claim(std::uint64_t{*offset} + size);
    }
    return {};
  }

  Status Visit(std::uint32_t offset, Kind kind) {
    auto dir = ReadDirectory(file_, order_, offset);
    if (!dir) return std::move(dir).error();
    // Bytes that no reader takes for a directory claim nothing and lead nowhere.
    if (dir->IsNone()) return {};
    Claim(dir->end);
    // One pass over the entries (a damaged directory may hold thousands): the first entry of
    // each tag of kPlacedData, offsets then lengths, is noted on the way.
    std::array<const tiff::RawEntry*, 2 * kPlacedData.size()> placed{};
    for (const tiff::RawEntry& e : dir->entries) {
      if (ValueSize(e) > 4) Claim(std::uint64_t{Get32(order_, e.field.data())} + ValueSize(e));
      if (std::optional<Kind> to = LeadsTo(e.tag, kind)) {
        if (Status s = QueueAll(e, *to); !s) return s;
      }
      if (std::optional<std::size_t> i = PlacedIndex(e.tag); i && placed[*i] == nullptr) {
        placed[*i] = &e;
      }
    }
    for (std::size_t i = 0; i < kPlacedData.size(); ++i) {
      if (placed[2 * i] == nullptr) continue;
      if (Status s = ClaimPlaced(*placed[2 * i], placed[2 * i + 1]); !s) return s;
    }
    if (kind == Kind::kImage && dir->next) return Queue(*dir->next, Kind::kImage);
    return {};
  }

  // The kind of directory an entry of a directory of `kind` points at, if it is a pointer.
  static std::optional<Kind> LeadsTo(std::uint16_t tag, Kind kind) {
    if (kind == Kind::kImage) {
      if (tag == kTagSubIfds) return Kind::kImage;
      if (tag == kTagExifIfd) return Kind::kExif;
      if (tag == kTagGpsIfd) return Kind::kLeaf;
    } else if (kind == Kind::kExif && tag == kTagInteropIfd) {
      return Kind::kLeaf;
    }
    return std::nullopt;
  }

  // Where tag stands in kPlacedData, offsets at even places and lengths at odd ones.
  static std::optional<std::size_t> PlacedIndex(std::uint16_t tag) {
    for (std::size_t i = 0; i < kPlacedData.size(); ++i) {
      if (tag == kPlacedData[i].first) return 2 * i;
      if (tag == kPlacedData[i].second) return 2 * i + 1;
    }
    return std::nullopt;
  }

  const splice::Source& file_;
  ByteOrder order_;
  std::uint64_t end_ = 0;
  std::uint64_t offsets_ = 0;
  std::set<std::uint32_t> seen_;
  std::vector<std::uint32_t> outside_;
  std::vector<std::pair<std::uint32_t, Kind>> pending_;
};

// Where the claims end once `length` new bytes follow them (at the next even offset). A pointer
// past the file's end claims nothing while the new data ends before the place it names; one
// that the new data would reach claims an empty directory there (2 bytes of entry count, 4 of
// next-IFD offset), so that it reads zeros, no entries and no next directory, and never the new
// data as its own.
std::uint64_t ClaimedEnd(const Claims& claims, std::uint64_t size, std::uint64_t length) {
  std::uint64_t end = std::max(size, claims.end);
  for (std::uint32_t offset : claims.outside) {
    if (offset >= end + (end & 1) + length) break;
    end = std::max(end, std::uint64_t{offset} + 6);
  }
  return end;
}

}  // namespace

Result<std::optional<tiff::Position>> ReadGPS(const splice::Source& file) {
  auto loaded = Load(file);
  if (!loaded) return std::move(loaded).error();
  const tiff::ExifBlock& block = loaded->block;
  if (!block.gps) return std::optional<tiff::Position>();
  return tiff::positionOf(*block.gps, block.order);
}

Result<Metadata> ReadMetadata(const splice::Source& file) {
  auto loaded = Load(file, true);
  if (!loaded) return std::move(loaded).error();
  const tiff::ExifBlock& block = loaded->block;
  Metadata m;
  if (block.gps) m.position = tiff::positionOf(*block.gps, block.order);
  m.taken = tiff::CaptureTime(block);
  return m;
}

Status CanSetGPS(const splice::Source& file) {
  auto plan = SetGPS(file, tiff::LargestPosition());
  if (!plan) return std::move(plan).error();
  return {};
}

Result<bool> HasGPS(const splice::Source& file) {
  auto pos = ReadGPS(file);
  if (!pos) return std::move(pos).error();
  return pos->has_value();
}

Result<splice::Plan> SetGPS(const splice::Source& file, const tiff::Position& pos) {
  auto loaded = Load(file);
  if (!loaded) return std::move(loaded).error();
  const tiff::ExifBlock& read = loaded->block;
  auto gps = tiff::GPSDirectory(read.gps, read.order, pos);
  if (!gps) return std::move(gps).error();

  const std::uint64_t size = file.size();
  auto head = loaded->bytes.Get(0, 8);
  auto claims = Walk(file, read.order).FarthestClaim(Get32(read.order, head->data() + 4));
  if (!claims) return std::move(claims).error();
  auto grow = [&](std::uint64_t at) {
    return tiff::GrowGps(loaded->bytes, read, *gps, at, kMaxFileSize, "TIFF file",
                         [](std::uint64_t) { return Error("the grown file would pass 4 GiB"); });
  };
  auto growth = grow(std::max(size, claims->end));
  if (!growth) return std::move(growth).error();
  splice::Plan plan;
  if (growth->unchanged) {
    plan.Copy(0, size);
    return plan;
  }
  // The new bytes' length does not depend on where they start (at an even offset).
  const std::uint64_t claim = ClaimedEnd(*claims, size, growth->bytes.size());
  if (claim > std::max(size, claims->end)) {
    growth = grow(claim);
    if (!growth) return std::move(growth).error();
  }
  const std::uint64_t gap = growth->at - size;
  if (gap > kMaxGap) {
    return Error(fmt::format("the file is cut short: its directories claim {} bytes past its end",
                             claim - size));
  }
  plan.Copy(0, growth->field_at);
  plan.Add(growth->field);
  plan.Copy(growth->field_at + 4, size - growth->field_at - 4);
  plan.Add(std::vector<std::uint8_t>(static_cast<std::size_t>(gap), 0));
  plan.Add(growth->bytes);

  // The grown file as the check reads it. An entry whose value ran past the old end, or a
  // pointer into the new bytes, could make it read another GPS directory, or none: such a file
  // would never show the position, and every pass would grow it again.
  PlanSource grown(file, plan);
  auto again = Load(grown);
  if (!again || !tiff::ReadsBack(again->block, growth->gps_at, *gps)) {
    return Error("the GPS directory added to the file would not read back");
  }
  return plan;
}

PlanSource::PlanSource(const splice::Source& old, const splice::Plan& plan)
    : old_(old), plan_(plan) {
  starts_.reserve(plan.pieces.size());
  for (const splice::Piece& p : plan.pieces) {
    starts_.push_back(size_);
    size_ += p.size();
  }
}

Status PlanSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!Within(offset, out.size(), size_)) {
    return Error(
        fmt::format("read plan: range {}+{} past the end at {}", offset, out.size(), size_));
  }
  auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  for (auto i = static_cast<std::size_t>(after - starts_.begin()); !out.empty(); ++i) {
    const splice::Piece& p = plan_.pieces[i - 1];
    const std::uint64_t skip = offset - starts_[i - 1];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), p.size() - skip));
    if (p.copied) {
      if (Status s = old_.ReadAt(p.offset + skip, out.first(n)); !s) return s;
    } else {
      std::memcpy(out.data(), p.bytes.data() + skip, n);
    }
    out = out.subspan(n);
    offset += n;
  }
  return {};
}

}  // namespace lodemark::dng
