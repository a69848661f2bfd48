/*
 * Reads checked byte ranges from a file or a buffer, and builds, measures and carries out plans
 * that describe a new file by ranges of an old one and new bytes. Read allocates the buffer and
 * leaves the filling to the virtual ReadAt, which checks the range again because it can be called
 * directly. Copy and Add look only at the last piece, so the order of calls is the order of the
 * output.
 */
#include "splice/splice.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lodemark::splice {
namespace {

// Overflow-safe: offset + length <= size.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The first test keeps the subtraction from wrapping. For size 4, 1+(2^64-1) would sum to 0 and
  // pass; here only 3 bytes are left, so it is refused. An empty range at the very end, 4+0,
  // passes.
  return offset <= size && length <= size - offset;
}

Error PastEnd(const std::string& name, std::uint64_t offset, std::uint64_t length,
              std::uint64_t size) {
  return Error(fmt::format("read {}: range {}+{} past the end at {}", name, offset, length, size));
}

}  // namespace

Result<std::vector<std::uint8_t>> Source::Read(std::uint64_t offset, std::uint64_t length) const {
  // Checked before allocating: a length from a damaged header must not cost its size in memory.
  if (!Within(offset, length, size())) return PastEnd("file", offset, length, size());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  if (Status s = ReadAt(offset, out); !s) return std::move(s).error();
  return out;
}

Status FdSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!Within(offset, out.size(), size_)) return PastEnd(name_, offset, out.size(), size_);
  // pread may return fewer bytes than asked: after 4 of 11, the next turn asks for 7 at an offset
  // 4 higher.
  while (!out.empty()) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read", name_);
    // Shrunk since its size was taken; whoever truncated it will be noticed before a rename.
    if (n == 0) return Error(fmt::format("read {}: unexpected end of file at {}", name_, offset));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status MemorySource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!Within(offset, out.size(), bytes_.size())) {
    return PastEnd("memory", offset, out.size(), bytes_.size());
  }
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

Piece Piece::Copy(std::uint64_t offset, std::uint64_t length) {
  Piece p;
  p.offset = offset;
  p.length = length;
  p.copied = true;
  return p;
}

Piece Piece::Bytes(std::vector<std::uint8_t> bytes) {
  Piece p;
  p.bytes = std::move(bytes);
  return p;
}

void Plan::Copy(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  // Only a range that starts where the last one ends is merged: 0+3 then 3+2 become 0+5, while a
  // gap or a step back starts a new piece.
  if (!pieces.empty() && pieces.back().copied &&
      pieces.back().offset + pieces.back().length == offset) {
    pieces.back().length += length;
    return;
  }
  pieces.push_back(Piece::Copy(offset, length));
}

void Plan::Add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!pieces.empty() && !pieces.back().copied) {
    pieces.back().bytes.insert(pieces.back().bytes.end(), bytes.begin(), bytes.end());
    return;
  }
  pieces.push_back(Piece::Bytes({bytes.begin(), bytes.end()}));
}

std::uint64_t Plan::size() const {
  std::uint64_t total = 0;
  for (const Piece& p : pieces) total += p.size();
  return total;
}

bool Plan::Unchanged(std::uint64_t old_size) const {
  std::uint64_t at = 0;
  for (const Piece& p : pieces) {
    // New bytes count as a change even if they equal the old ones, since contents are not compared
    // here.
    if (!p.copied || p.offset != at) return false;
    at += p.length;
  }
  // Catches a plan that stops early: 0+9 of a 10-byte file leaves at at 9.
  return at == old_size;
}

Result<std::vector<std::uint8_t>> Apply(const Plan& plan, std::span<const std::uint8_t> old) {
  std::vector<std::uint8_t> out;
  for (const Piece& p : plan.pieces) {
    if (!p.copied) {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
      continue;
    }
    // Must come before the iterators are formed, as moving one past the end of old is undefined.
    if (!Within(p.offset, p.length, old.size())) {
      return PastEnd("plan", p.offset, p.length, old.size());
    }
    auto from = old.begin() + static_cast<std::ptrdiff_t>(p.offset);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(p.length));
  }
  return out;
}

}  // namespace lodemark::splice
