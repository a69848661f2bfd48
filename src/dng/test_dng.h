// The invariants the DNG codec keeps on any input, checked alike by the tests and the fuzzer
// (so nothing here may need gtest): what dng.h promises of HasGPS, ReadGPS and SetGPS.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dng/dng.h"
#include "splice/splice.h"
#include "tiff/test_tiff.h"

namespace lodemark::dng::test {

// Whether a directory that `in` names past its end (IFD0's chain, the Exif, Interoperability and
// GPS directories) reads the new data in `out`, the file written from it: it must read zeros (an
// empty directory) or still lie past the end.
inline bool PointerPastEndReadsNewData(std::span<const std::uint8_t> in,
                                       std::span<const std::uint8_t> out) {
  auto read = tiff::ParseExif(in);
  if (!read) return false;
  return std::any_of(
      read->directory_offsets.begin(), read->directory_offsets.end(), [&](std::uint32_t at) {
        if (at < in.size() || at >= out.size()) return false;
        return out.size() - at < 6 ||
               std::any_of(out.begin() + at, out.begin() + at + 6, [](auto b) { return b != 0; });
      });
}

// The first invariant that reading `in`, or writing `pos` into it, breaks, described; empty when
// all hold. Beyond not crashing: the check and the writer refuse the same files for the same
// reason; a plan reads through PlanSource as it applies; the written file holds the position;
// every old byte is at its offset but for the header's IFD0 offset or the GPS pointer's value;
// the new data starts at an even offset at or after the old end, zeros before it, and no
// directory named past the old end reads it; the file stays within 4 GiB; and writing the same
// position again changes nothing.
inline std::string BrokenInvariant(std::span<const std::uint8_t> in, const tiff::Position& pos) {
  splice::MemorySource file(in);
  auto found = ReadGPS(file);
  auto has = HasGPS(file);
  if (found.has_value() != has.has_value()) return "HasGPS and ReadGPS fail apart";
  if (has && *has != found->has_value()) return "HasGPS differs from ReadGPS";
  auto plan = SetGPS(file, pos);
  if (!has) {
    if (plan) return "SetGPS took a file the check refuses: " + has.error().message();
    if (plan.error().message() != has.error().message()) {
      return "SetGPS refuses for another reason than the check: " + plan.error().message();
    }
    return "";
  }
  auto metadata = ReadMetadata(file);
  if (!metadata || metadata->position.has_value() != found->has_value()) {
    return "ReadMetadata differs from ReadGPS";
  }
  // What the check passes, the write never refuses for its content.
  if (!plan && CanSetGPS(file)) {
    return "SetGPS refuses a file the check passed: " + plan.error().message();
  }
  if (!plan) return "";

  auto out = splice::Apply(*plan, in);
  if (!out) return "the plan does not apply: " + out.error().message();
  PlanSource through(file, *plan);
  auto read = through.Read(0, through.size());
  if (!read || *read != *out) return "the plan reads otherwise than it applies";
  if (out->size() > kMaxFileSize) return "the new file passes 4 GiB";
  auto changed = tiff::test::ChangedInPlace(in, *out);
  if (!changed.empty()) return "the old file changed at offset " + std::to_string(changed[0]);
  if (PointerPastEndReadsNewData(in, *out)) return "a directory past the old end reads new data";

  if (!plan->Unchanged(in.size())) {
    const auto order = in[0] == 'I' ? ByteOrder::kLittle : ByteOrder::kBig;
    auto pointer = tiff::test::GpsPointerValueAt(*out);
    if (!pointer) return "no GPS pointer in the new IFD0";
    std::uint64_t first = Get32(order, &(*out)[*pointer]);
    const std::uint32_t ifd0 = Get32(order, &(*out)[4]);
    if (ifd0 != Get32(order, &in[4])) first = std::min<std::uint64_t>(first, ifd0);
    if (first < in.size() || first % 2 != 0 || first > out->size()) {
      return "the new data is not at an even offset after the old end";
    }
    // Zeros when the first is and each equals the next (memcmp, so that a fuzzer's
    // instrumentation does not weigh on every byte of a gap up to a MiB).
    const std::uint8_t* gap = out->data() + in.size();
    const std::size_t n = static_cast<std::size_t>(first - in.size());
    if (n > 0 && (gap[0] != 0 || std::memcmp(gap, gap + 1, n - 1) != 0)) {
      return "the gap before the new data is not zeros";
    }
  }

  splice::MemorySource written(*out);
  auto again = ReadGPS(written);
  if (!again || !*again) return "no position after SetGPS";
  if (!(std::fabs((*again)->lat - pos.lat) <= 2e-10 &&
        std::fabs((*again)->lon - pos.lon) <= 2e-10)) {
    return "another position after SetGPS";
  }
  if (pos.has_alt && !std::isnan(pos.alt) && !(*again)->has_alt) return "altitude lost";
  auto twice = SetGPS(written, pos);
  if (!twice) return "SetGPS refuses its own output: " + twice.error().message();
  if (!twice->Unchanged(out->size())) return "SetGPS of its own output changes it";
  return "";
}

}  // namespace lodemark::dng::test
