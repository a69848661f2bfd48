#include "tiff/tiff.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

namespace lodemark::tiff {
namespace {

struct RawIfd {
  std::vector<RawEntry> entries;       // in the order they stand
  std::array<std::uint8_t, 4> next{};  // zeros when the directory ends without one
};

// The entries of the IFD at offset as they stand; nullopt when they are not all in the block.
std::optional<RawIfd> ReadRawIfd(const TiffBytes& tiff, ByteOrder order, std::uint32_t offset) {
  auto count = tiff.Get(offset, 2);
  if (!count) return std::nullopt;
  const std::uint16_t n = Get16(order, count->data());
  auto entries = tiff.Get(std::uint64_t{offset} + 2, 12 * std::uint64_t{n});
  if (!entries) return std::nullopt;
  Cursor c(*entries, order);
  RawIfd r;
  r.entries.resize(n);
  for (RawEntry& e : r.entries) {
    e.tag = *c.U16();
    e.type = *c.U16();
    e.count = *c.U32();
    auto field = *c.Bytes(4);
    std::copy(field.begin(), field.end(), e.field.begin());
  }
  if (auto next = tiff.Get(std::uint64_t{offset} + 2 + 12 * std::uint64_t{n}, 4)) {
    std::copy(next->begin(), next->end(), r.next.begin());
  }
  return r;
}

struct ReadIfdResult {
  Ifd ifd;
  std::uint32_t next = 0;
};

// The entries of the IFD at offset, sorted by tag with the first of equal tags kept; nullopt
// when the count or the entries are not all inside the block.
std::optional<ReadIfdResult> ReadIfd(const TiffBytes& tiff, ByteOrder order, std::uint32_t offset) {
  auto raw = ReadRawIfd(tiff, order, offset);
  if (!raw) return std::nullopt;
  ReadIfdResult r;
  r.ifd.entries.reserve(raw->entries.size());
  for (std::size_t i = 0; i < raw->entries.size(); ++i) {
    const RawEntry& re = raw->entries[i];
    Entry e;
    e.tag = re.tag;
    e.type = re.type;
    e.count = re.count;
    std::size_t unit = TypeSize(e.type);
    if (unit == 0) continue;  // no way to know where its value ends
    std::uint64_t size = std::uint64_t{e.count} * unit;
    // Small values are the field itself, which the entries' region holds.
    const std::uint64_t at =
        size <= 4 ? std::uint64_t{offset} + 2 + 12 * i + 8 : Get32(order, re.field.data());
    auto value = tiff.Get(at, size);
    if (!value) continue;
    e.value = *value;
    r.ifd.entries.push_back(e);
  }
  // A directory without its next-IFD offset is still usable; it just ends the chain.
  r.next = Get32(order, raw->next.data());
  auto by_tag = [](const Entry& a, const Entry& b) { return a.tag < b.tag; };
  std::stable_sort(r.ifd.entries.begin(), r.ifd.entries.end(), by_tag);
  auto same_tag = [](const Entry& a, const Entry& b) { return a.tag == b.tag; };
  r.ifd.entries.erase(std::unique(r.ifd.entries.begin(), r.ifd.entries.end(), same_tag),
                      r.ifd.entries.end());
  return r;
}

// The first value of an entry of type SHORT or LONG (or IFD, for pointers).
std::optional<std::uint32_t> FirstNumber(const Entry* e, ByteOrder order) {
  if (e == nullptr || e->count == 0) return std::nullopt;
  if (e->type == kTypeShort && e->value.size() >= 2) return Get16(order, e->value.data());
  if ((e->type == kTypeLong || e->type == 13) && e->value.size() >= 4) {
    return Get32(order, e->value.data());
  }
  return std::nullopt;
}

void Erase(Ifd& ifd, std::uint16_t tag) {
  std::erase_if(ifd.entries, [tag](const Entry& e) { return e.tag == tag; });
}

// Offsets in the input mean nothing in the output: pointers are rebuilt from the structure,
// wherever they stood.
void ErasePointers(Ifd& ifd) {
  for (std::uint16_t tag : {kTagExifIfd, kTagGpsIfd, kTagInteropIfd}) Erase(ifd, tag);
}

class IfdReader {
 public:
  IfdReader(const TiffBytes& tiff, ByteOrder order) : tiff_(tiff), order_(order) {}

  // nullopt for an offset read before, so that no directory is read twice.
  std::optional<ReadIfdResult> Read(std::optional<std::uint32_t> offset) {
    if (!offset || std::find(seen_.begin(), seen_.end(), *offset) != seen_.end()) {
      return std::nullopt;
    }
    seen_.push_back(*offset);
    return ReadIfd(tiff_, order_, *offset);
  }

  const std::vector<std::uint32_t>& seen() const { return seen_; }

 private:
  const TiffBytes& tiff_;
  ByteOrder order_;
  std::vector<std::uint32_t> seen_;
};

std::size_t DataSize(const Entry& e) {
  std::size_t unit = TypeSize(e.type);
  // Entries are read with a known type, so the fallback only serves made ones.
  return unit == 0 ? e.value.size() : static_cast<std::size_t>(std::uint64_t{e.count} * unit);
}

Entry MakePointer(std::uint16_t tag, ByteOrder order, std::uint32_t offset) {
  std::vector<std::uint8_t> v(4);
  Put32(order, v.data(), offset);
  return Entry::Make(tag, kTypeLong, 1, std::move(v));
}

// An entry of a directory appended to a block: its field as it will stand, unless `size` is
// over 4; then `data` follows the directory (zeros complete it) and its offset is the field.
struct Field {
  RawEntry entry;
  std::span<const std::uint8_t> data;
  std::size_t size = 0;
};

// How e is written into a directory appended to tiff (none for a block laid out afresh): a
// value read from tiff stays where it is, unless it takes in the 4-byte field at `rewritten`
// that the append changes; such a value is copied behind the directory, as it was read.
Field FieldOf(const Entry& e, ByteOrder order, const TiffBytes* tiff, std::uint64_t rewritten) {
  Field f{.entry = {.tag = e.tag, .type = e.type, .count = e.count, .field = {}},
          .data = {},
          .size = 0};
  std::size_t n = DataSize(e);
  auto value = e.value.first(std::min(n, e.value.size()));
  auto stays = [&]() -> std::optional<std::uint64_t> {
    if (value.size() != n || tiff == nullptr) return std::nullopt;
    auto at = tiff->OffsetOf(value);
    if (at && (*at >= rewritten + 4 || rewritten >= *at + n)) return at;
    return std::nullopt;
  };
  if (n <= 4) {
    std::copy(value.begin(), value.end(), f.entry.field.begin());
  } else if (auto at = stays()) {
    Put32(order, f.entry.field.data(), static_cast<std::uint32_t>(*at));
  } else {
    f.data = value;
    f.size = n;
  }
  return f;
}

// Length of a directory of these fields as appended, values and padding included.
std::uint64_t Length(const std::vector<Field>& fields) {
  std::uint64_t size = 2 + 12 * std::uint64_t{fields.size()} + 4;
  for (const Field& f : fields) {
    if (f.size > 4) size += (size & 1) + f.size;
  }
  return size + (size & 1);
}

// Appends the directory at the next even offset, which it returns; `out` starts at the even
// offset `base` of the file.
std::uint32_t AppendIfd(std::vector<std::uint8_t>& out, std::uint64_t base, ByteOrder order,
                        const std::vector<Field>& fields, std::array<std::uint8_t, 4> next) {
  if (out.size() & 1) out.push_back(0);
  std::size_t start = out.size();
  out.resize(start + 2 + 12 * fields.size() + 4);
  Put16(order, &out[start], static_cast<std::uint16_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const RawEntry& e = fields[i].entry;
    std::uint8_t* at = &out[start + 2 + 12 * i];
    Put16(order, at, e.tag);
    Put16(order, at + 2, e.type);
    Put32(order, at + 4, e.count);
    std::copy(e.field.begin(), e.field.end(), at + 8);
  }
  std::copy(next.begin(), next.end(), out.end() - 4);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.size <= 4) continue;
    if (out.size() & 1) out.push_back(0);
    Put32(order, &out[start + 2 + 12 * i + 8], static_cast<std::uint32_t>(base + out.size()));
    out.insert(out.end(), f.data.begin(), f.data.end());
    out.resize(out.size() + (f.size - f.data.size()));
  }
  if (out.size() & 1) out.push_back(0);
  return static_cast<std::uint32_t>(base + start);
}

// The fields of entries in a block laid out afresh: every value that does not fit in its entry
// follows the directory.
std::vector<Field> FreshFields(const std::vector<Entry>& entries, ByteOrder order) {
  std::vector<Field> fields;
  fields.reserve(entries.size());
  for (const Entry& e : entries) fields.push_back(FieldOf(e, order, nullptr, 0));
  return fields;
}

// Where the directory at offset ends by its entry count, its next-IFD offset included; bytes
// of the count beyond the block count as zeros.
std::uint64_t ClaimedEnd(const TiffBytes& tiff, ByteOrder order, std::uint32_t offset) {
  std::array<std::uint8_t, 2> count{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto byte = tiff.Get(std::uint64_t{offset} + i, 1)) count[i] = (*byte)[0];
  }
  return std::uint64_t{offset} + 2 + 12 * std::uint64_t{Get16(order, count.data())} + 4;
}

bool SameEntry(const Entry& x, const Entry& y) {
  return x.tag == y.tag && x.type == y.type && x.count == y.count &&
         std::equal(x.value.begin(), x.value.end(), y.value.begin(), y.value.end());
}

bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameEntry);
}

}  // namespace

std::size_t TypeSize(std::uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

Entry Entry::Make(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                  std::vector<std::uint8_t> value) {
  Entry e{.tag = tag, .type = type, .count = count, .value = {}, .owned = nullptr};
  e.owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(value));
  e.value = *e.owned;
  return e;
}

void Ifd::Put(Entry e) {
  auto at = std::lower_bound(entries.begin(), entries.end(), e.tag,
                             [](const Entry& x, std::uint16_t tag) { return x.tag < tag; });
  if (at != entries.end() && at->tag == e.tag) {
    *at = std::move(e);
  } else {
    entries.insert(at, std::move(e));
  }
}

const Entry* Ifd::Find(std::uint16_t tag) const {
  auto at = std::lower_bound(entries.begin(), entries.end(), tag,
                             [](const Entry& e, std::uint16_t t) { return e.tag < t; });
  return at != entries.end() && at->tag == tag ? &*at : nullptr;
}

TiffBytes::TiffBytes(std::span<const std::uint8_t> whole) : size_(whole.size()) {
  regions_.push_back({.offset = 0, .bytes = whole, .owned = nullptr});
}

bool TiffBytes::Hold(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) return false;
  if (bytes.empty()) return true;
  auto after = std::upper_bound(regions_.begin(), regions_.end(), offset,
                                [](std::uint64_t o, const Region& r) { return o < r.offset; });
  if (after != regions_.begin()) {
    const Region& before = *std::prev(after);
    if (before.bytes.size() > offset - before.offset) return false;
  }
  if (after != regions_.end() && bytes.size() > after->offset - offset) return false;
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  regions_.insert(after, Region{.offset = offset, .bytes = *owned, .owned = owned});
  return true;
}

std::optional<std::span<const std::uint8_t>> TiffBytes::Get(std::uint64_t offset,
                                                            std::uint64_t length) const {
  auto after = std::upper_bound(regions_.begin(), regions_.end(), offset,
                                [](std::uint64_t o, const Region& r) { return o < r.offset; });
  if (after == regions_.begin()) return std::nullopt;
  const Region& r = *std::prev(after);
  const std::uint64_t skip = offset - r.offset;
  if (skip > r.bytes.size() || length > r.bytes.size() - skip) return std::nullopt;
  return r.bytes.subspan(static_cast<std::size_t>(skip), static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> TiffBytes::OffsetOf(std::span<const std::uint8_t> part) const {
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  for (const Region& r : regions_) {
    const auto start = reinterpret_cast<std::uintptr_t>(r.bytes.data());
    if (at >= start && part.size() <= r.bytes.size() &&
        at - start <= r.bytes.size() - part.size()) {
      return r.offset + (at - start);
    }
  }
  return std::nullopt;
}

std::optional<ExifBlock> ParseExif(std::span<const std::uint8_t> tiff) {
  return ParseExif(TiffBytes(tiff));
}

std::optional<ExifBlock> ParseExif(const TiffBytes& tiff) {
  auto header = tiff.Get(0, 8);
  if (!header) return std::nullopt;
  const std::uint8_t* head = header->data();
  ExifBlock block;
  if (head[0] == 'I' && head[1] == 'I') {
    block.order = ByteOrder::kLittle;
  } else if (head[0] == 'M' && head[1] == 'M') {
    block.order = ByteOrder::kBig;
  } else {
    return std::nullopt;
  }
  ByteOrder order = block.order;
  if (Get16(order, head + 2) != 42) return std::nullopt;
  IfdReader reader(tiff, order);
  auto ifd0 = reader.Read(Get32(order, head + 4));
  if (!ifd0) return std::nullopt;
  block.ifd0 = std::move(ifd0->ifd);
  auto exif_at = FirstNumber(block.ifd0.Find(kTagExifIfd), order);
  auto gps_at = FirstNumber(block.ifd0.Find(kTagGpsIfd), order);
  block.gps_pointer = gps_at;
  ErasePointers(block.ifd0);

  if (auto exif = reader.Read(exif_at)) {
    block.exif = std::move(exif->ifd);
    auto interop_at = FirstNumber(block.exif->Find(kTagInteropIfd), order);
    ErasePointers(*block.exif);
    if (auto interop = reader.Read(interop_at)) {
      block.interop = std::move(interop->ifd);
      ErasePointers(*block.interop);
    }
  }
  if (auto gps = reader.Read(gps_at)) {
    block.gps = std::move(gps->ifd);
    block.gps_offset = gps_at;
    ErasePointers(*block.gps);
  }

  std::uint32_t next = ifd0->next;
  while (next != 0 && block.chain.size() < kMaxChain) {
    auto r = reader.Read(next);
    if (!r) break;
    Ifd& ifd = r->ifd;
    ErasePointers(ifd);
    auto at = FirstNumber(ifd.Find(kTagThumbnailOffset), order);
    auto length = FirstNumber(ifd.Find(kTagThumbnailLength), order);
    auto thumbnail = at && length ? tiff.Get(*at, *length) : std::nullopt;
    if (thumbnail) {
      ifd.thumbnail = *thumbnail;
    } else {
      // A thumbnail that is not inside the block cannot travel; its stale offset must not.
      Erase(ifd, kTagThumbnailOffset);
      Erase(ifd, kTagThumbnailLength);
    }
    block.chain.push_back(std::move(ifd));
    next = r->next;
  }
  block.directory_offsets = reader.seen();
  return block;
}

Result<std::vector<std::uint8_t>> WriteExif(const ExifBlock& block, std::size_t limit) {
  ByteOrder order = block.order;
  // Each directory as written, with its pointers and thumbnail place. Their values are filled
  // in once the offsets are known; the sizes do not depend on them.
  struct Planned {
    Ifd ifd;
    std::uint64_t offset = 0;
    std::uint64_t thumbnail_offset = 0;
  };
  std::vector<Planned> plan;
  plan.push_back({block.ifd0});
  if (block.exif) plan[0].ifd.Put(MakePointer(kTagExifIfd, order, 0));
  if (block.gps) plan[0].ifd.Put(MakePointer(kTagGpsIfd, order, 0));
  std::size_t exif_index = 0, gps_index = 0, interop_index = 0;
  if (block.exif) {
    exif_index = plan.size();
    plan.push_back({*block.exif});
    if (block.interop) plan.back().ifd.Put(MakePointer(kTagInteropIfd, order, 0));
  }
  if (block.gps) {
    gps_index = plan.size();
    plan.push_back({*block.gps});
  }
  if (block.exif && block.interop) {
    interop_index = plan.size();
    plan.push_back({*block.interop});
  }
  std::size_t chain_index = plan.size();
  for (const Ifd& ifd : block.chain) {
    plan.push_back({ifd});
    if (ifd.thumbnail) {
      plan.back().ifd.Put(MakePointer(kTagThumbnailOffset, order, 0));
      plan.back().ifd.Put(MakePointer(kTagThumbnailLength, order, 0));
    }
  }

  std::uint64_t size = 8;
  for (Planned& p : plan) {
    if (p.ifd.entries.size() > 0xFFFF) return Error("Exif block too large: too many entries");
    p.offset = size;
    size += Length(FreshFields(p.ifd.entries, order));
    if (p.ifd.thumbnail) {
      p.thumbnail_offset = size;
      size += p.ifd.thumbnail->size();
      size += size & 1;  // keeps the next IFD on a word boundary
    }
  }
  if (size > limit) {
    return Error(
        fmt::format("Exif block too large: {} bytes, at most {} fit in one segment", size, limit));
  }

  auto offset = [&](std::size_t i) { return static_cast<std::uint32_t>(plan[i].offset); };
  if (block.exif) plan[0].ifd.Put(MakePointer(kTagExifIfd, order, offset(exif_index)));
  if (block.gps) plan[0].ifd.Put(MakePointer(kTagGpsIfd, order, offset(gps_index)));
  if (block.exif && block.interop) {
    plan[exif_index].ifd.Put(MakePointer(kTagInteropIfd, order, offset(interop_index)));
  }
  for (std::size_t i = chain_index; i < plan.size(); ++i) {
    Ifd& ifd = plan[i].ifd;
    if (!ifd.thumbnail) continue;
    auto at = static_cast<std::uint32_t>(plan[i].thumbnail_offset);
    auto length = static_cast<std::uint32_t>(ifd.thumbnail->size());
    ifd.Put(MakePointer(kTagThumbnailOffset, order, at));
    ifd.Put(MakePointer(kTagThumbnailLength, order, length));
  }

  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.resize(8);
  out[0] = out[1] = order == ByteOrder::kLittle ? 'I' : 'M';
  Put16(order, &out[2], 42);
  Put32(order, &out[4], 8);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // IFD0 links to IFD1, each chain IFD to the next; the others end where they are.
    std::uint32_t next = 0;
    if (i == 0 && chain_index < plan.size()) next = offset(chain_index);
    if (i >= chain_index && i + 1 < plan.size()) next = offset(i + 1);
    std::array<std::uint8_t, 4> next_bytes;
    Put32(order, next_bytes.data(), next);
    AppendIfd(out, 0, order, FreshFields(plan[i].ifd.entries, order), next_bytes);
    if (const auto& thumb = plan[i].ifd.thumbnail) {
      out.insert(out.end(), thumb->begin(), thumb->end());
      if (out.size() & 1) out.push_back(0);
    }
  }
  return out;
}

Result<GpsGrowth> GrowGps(const TiffBytes& tiff, const ExifBlock& read, const Ifd& gps,
                          std::uint64_t at, std::uint64_t limit, std::string_view what,
                          const std::function<Error(std::uint64_t)>& too_large) {
  GpsGrowth growth;
  if (read.gps && SameEntries(read.gps->entries, gps.entries)) {
    growth.unchanged = true;
    return growth;
  }
  const ByteOrder order = read.order;
  auto header = tiff.Get(0, 8);
  if (!header) return Error(fmt::format("{} has no header", what));
  const std::uint32_t ifd0_at = Get32(order, header->data() + 4);
  auto ifd0 = ReadRawIfd(tiff, order, ifd0_at);
  if (!ifd0) return Error(fmt::format("{}: IFD0 cannot be read", what));
  auto pointer = std::find_if(ifd0->entries.begin(), ifd0->entries.end(),
                              [](const RawEntry& e) { return e.tag == kTagGpsIfd; });
  bool in_place = pointer != ifd0->entries.end() &&
                  (pointer->type == kTypeLong || pointer->type == 13) && pointer->count == 1;
  // The old file's only bytes that change: the header's IFD0 offset, or the pointer's value.
  const std::uint64_t pointer_at =
      std::uint64_t{ifd0_at} + 2 + 12 * std::uint64_t(pointer - ifd0->entries.begin()) + 8;
  const std::uint64_t rewritten = in_place ? pointer_at : 4;

  // The new directory: the structure's entries, and those of the old directory that the
  // structure could not hold, as they stood.
  std::vector<Field> directory;
  directory.reserve(gps.entries.size());
  for (const Entry& e : gps.entries) {
    directory.push_back(FieldOf(e, order, &tiff, rewritten));
  }
  if (read.gps_offset) {
    if (auto old = ReadRawIfd(tiff, order, *read.gps_offset)) {
      std::set<std::uint16_t> kept;  // of a repeated tag, the first counts
      for (const RawEntry& e : old->entries) {
        if (gps.Find(e.tag) || (read.gps && read.gps->Find(e.tag)) || !kept.insert(e.tag).second) {
          continue;
        }
        directory.push_back({.entry = e, .data = {}, .size = 0});
      }
    }
  }
  std::stable_sort(directory.begin(), directory.end(),
                   [](const Field& a, const Field& b) { return a.entry.tag < b.entry.tag; });

  at += at & 1;
  std::uint64_t size = at;
  // IFD0 copied whole, with the new pointer in place of any it had. It goes ahead of the GPS
  // directory: readers measure the space a directory of the chain may take by what follows
  // IFD0, and a copy at the very end would leave an IFD1 with more entries short.
  std::vector<Field> copy;
  std::size_t link = 0;
  if (!in_place) {
    for (const RawEntry& e : ifd0->entries) {
      if (e.tag != kTagGpsIfd) copy.push_back({.entry = e, .data = {}, .size = 0});
    }
    // Before the first entry with a greater tag, so that sorted entries stay sorted.
    link = static_cast<std::size_t>(
        std::find_if(copy.begin(), copy.end(),
                     [](const Field& f) { return f.entry.tag > kTagGpsIfd; }) -
        copy.begin());
    copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(link),
                {.entry = {.tag = kTagGpsIfd, .type = kTypeLong, .count = 1, .field = {}},
                 .data = {},
                 .size = 0});
    size += Length(copy);
  }
  const std::uint64_t gps_at = size;
  size += Length(directory);
  if (directory.size() > 0xFFFF || copy.size() > 0xFFFF) {
    return Error(fmt::format("{} too large: too many entries", what));
  }
  if (size > limit) return too_large(size);

  growth.at = at;
  growth.gps_at = gps_at;
  growth.field_at = rewritten;
  growth.bytes.reserve(static_cast<std::size_t>(size - at));
  if (in_place) {
    Put32(order, growth.field.data(), static_cast<std::uint32_t>(gps_at));
  } else {
    Put32(order, copy[link].entry.field.data(), static_cast<std::uint32_t>(gps_at));
    Put32(order, growth.field.data(), AppendIfd(growth.bytes, at, order, copy, ifd0->next));
  }
  AppendIfd(growth.bytes, at, order, directory, {});
  return growth;
}

bool ReadsBack(const std::optional<ExifBlock>& grown, std::uint64_t gps_at, const Ifd& gps) {
  if (!grown || !grown->gps || grown->gps_offset != gps_at) return false;
  return std::all_of(gps.entries.begin(), gps.entries.end(), [&](const Entry& e) {
    const Entry* found = grown->gps->Find(e.tag);
    return found != nullptr && SameEntry(*found, e);
  });
}

Result<std::vector<std::uint8_t>> AppendGps(std::span<const std::uint8_t> tiff,
                                            const ExifBlock& read, const Ifd& gps,
                                            std::size_t limit) {
  auto too_large = [limit](std::uint64_t size) {
    return Error(
        fmt::format("Exif block too large: {} bytes, at most {} fit in one segment", size, limit));
  };
  const TiffBytes bytes(tiff);
  // A directory that the block's end cuts short (some cameras end it before the last next-IFD
  // offset), or that a pointer places past the end, reads the rest from whatever follows: zeros,
  // so that it ends its chain, or holds no entries, and does not take the new data for its own.
  // One that cannot fit in any block reads past the new end as it read past the old one.
  std::uint64_t at = tiff.size();
  for (std::uint32_t offset : read.directory_offsets) {
    std::uint64_t end = ClaimedEnd(bytes, read.order, offset);
    if (end <= limit) at = std::max(at, end);
  }
  auto growth = GrowGps(bytes, read, gps, at, limit, "Exif block", too_large);
  if (!growth) return std::move(growth).error();
  if (growth->unchanged) {
    if (tiff.size() > limit) return too_large(tiff.size());
    return std::vector<std::uint8_t>(tiff.begin(), tiff.end());
  }

  std::vector<std::uint8_t> out;
  out.reserve(growth->at + growth->bytes.size());
  out.assign(tiff.begin(), tiff.end());
  out.resize(growth->at);
  std::copy(growth->field.begin(), growth->field.end(), out.begin() + growth->field_at);
  out.insert(out.end(), growth->bytes.begin(), growth->bytes.end());
  // An entry whose value ran past the old end was skipped; in the grown block it may read, and
  // a pointer among them may name the new directory as its own (Exif and Interoperability are
  // read before GPS). Written so, the picture would show no position, and every pass would
  // append another directory. Such a block is refused, untouched.
  if (!ReadsBack(ParseExif(out), growth->gps_at, gps)) {
    return Error("Exif block: the GPS directory added to it would not read back");
  }
  return out;
}

}  // namespace lodemark::tiff
