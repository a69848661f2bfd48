#include "tag/kinds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/path.h"
#include "dng/dng.h"
#include "ebml/ebml.h"
#include "exifgps/exifgps.h"
#include "isobmff/isobmff.h"
#include "xmp/xmp.h"

namespace lodemark::tag {
namespace {

splice::FdSource SourceOf(const OpenFile& file) {
  return splice::FdSource(file.fd, static_cast<std::uint64_t>(file.st.st_size), file.path);
}

// A JPEG photo: the segments before its image data tell; its Exif block takes the position.
// They are read once, and the plan is made from them: the image data, from the first scan on,
// is a range of the old file, which the kernel copies without its passing through memory.
class Jpeg final : public Reader {
 public:
  explicit Jpeg(const OpenFile& file) : file_(file) {}

  Result<Said> Metadata() override {
    const Result<std::vector<uint8_t>>& prefix = Prefix();
    if (!prefix) {
      // A photo that cannot be read counts as one without a position: writing it will say why.
      if (prefix.error().errnum() != 0) return Said{};
      return prefix.error();
    }
    exifgps::Metadata m = exifgps::ReadMetadata(*prefix);
    return Said{.position = m.position.has_value(), .taken = m.taken};
  }

  Status CanTake() override {
    const Result<std::vector<uint8_t>>& prefix = Prefix();
    if (!prefix) return {};
    return exifgps::CanSetGPS(*prefix);
  }

  Result<Carrier> Carry(const tiff::Position& pos) override {
    const Result<std::vector<uint8_t>>& prefix = Prefix();
    if (!prefix) {
      if (prefix.error().errnum() != 0) {
        return Error::FromErrno(prefix.error().errnum(), "read", file_.path);
      }
      return prefix.error();
    }
    Result<exifgps::GPSRewrite> rewrite = exifgps::SetGPSHead(*prefix, pos);
    if (!rewrite) return std::move(rewrite).error();
    const auto size = static_cast<std::uint64_t>(file_.st.st_size);
    if (rewrite->tail_offset > size) {
      // Read past the size it had when it was opened: it grew meanwhile.
      return Error("read " + file_.path + ": the file changed while it was read");
    }
    splice::Plan plan;
    plan.Add(rewrite->head);
    plan.Copy(rewrite->tail_offset, size - rewrite->tail_offset);
    return Carrier(std::move(plan));
  }

 private:
  // The metadata's bytes (exifgps::ReadMetadataPrefix), read on the first ask.
  const Result<std::vector<uint8_t>>& Prefix() {
    if (!prefix_) {
      if (::lseek(file_.fd, 0, SEEK_SET) != 0) {
        prefix_.emplace(Error::FromErrno(errno, "seek", file_.path));
      } else {
        prefix_.emplace(
            exifgps::ReadMetadataPrefix(file_.fd, static_cast<std::uint64_t>(file_.st.st_size)));
      }
    }
    return *prefix_;
  }

  const OpenFile file_;  // a copy: the caller's may be a temporary
  std::optional<Result<std::vector<uint8_t>>> prefix_;
};

// A raw photo (DNG): its directories tell and take the position; the image data is not read.
class Raw final : public Reader {
 public:
  explicit Raw(const OpenFile& file) : source_(SourceOf(file)) {}

  Result<Said> Metadata() override {
    Result<dng::Metadata> m = dng::ReadMetadata(source_);
    if (!m) return std::move(m).error();
    return Said{.position = m->position.has_value(), .taken = m->taken};
  }
  Status CanTake() override { return dng::CanSetGPS(source_); }
  Result<Carrier> Carry(const tiff::Position& pos) override {
    Result<splice::Plan> plan = dng::SetGPS(source_, pos);
    if (!plan) return std::move(plan).error();
    return Carrier(std::move(*plan));
  }

 private:
  splice::FdSource source_;
};

// A movie in the ISO base media file format: its movie box tells and takes the position.
class Movie final : public Reader {
 public:
  explicit Movie(const OpenFile& file) : source_(SourceOf(file)) {}

  Result<Said> Metadata() override {
    // The check refuses, already here, what writing could never take.
    Result<isobmff::Metadata> m = isobmff::ReadMetadata(source_);
    if (!m) return std::move(m).error();
    Said said{.position = m->tagged, .taken = std::nullopt};
    // The movie header's time may be a camera's local clock: no offset is known.
    if (m->created) said.taken = tiff::ClockTime{*m->created, std::nullopt};
    return said;
  }
  Status CanTake() override { return {}; }
  Result<Carrier> Carry(const tiff::Position& pos) override {
    Result<splice::Plan> plan = isobmff::SetPosition(
        source_, {.lat = pos.lat, .lon = pos.lon, .alt = pos.alt, .has_alt = pos.has_alt});
    if (!plan) return std::move(plan).error();
    return Carrier(std::move(*plan));
  }

 private:
  splice::FdSource source_;
};

// The text of the sidecar at path, read whole; what is no regular file, or too large for one,
// is refused unread.
Result<std::string> ReadSidecar(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Error::FromErrno(errno, "stat", path);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > xmp::kMaxSidecarSize) {
    ::close(fd);
    return Error(S_ISREG(st.st_mode)
                     ? "larger than " + std::to_string(xmp::kMaxSidecarSize) + " bytes"
                     : std::string("not a regular file"));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::FromErrno(errno, "read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// A WebM or Matroska recording. No reader takes a position from inside one, so an XMP sidecar
// beside it carries the position: "VID.mkv.xmp", the name that every reader looks for first.
// Readers also take "VID.xmp" for it; a sidecar of either name that is there already is never
// replaced, and decides: the recording counts as tagged when it states a position, and is
// refused otherwise. The recording itself is only read: its head for the EBML header and when it
// was made.
class Matroska final : public Reader {
 public:
  explicit Matroska(const OpenFile& file)
      : source_(SourceOf(file)),
        sidecar_(watch::SidecarName(watch::Kind::kMatroska, file.path)),
        stem_sidecar_(StemSidecar(file.path)) {}

  Result<Said> Metadata() override {
    Result<ebml::Metadata> m = ebml::ReadMetadata(source_);
    if (!m) return std::move(m).error();
    Said said;
    // DateUTC is in UTC; the recording ended its Duration later.
    if (m->made) {
      said.taken = tiff::ClockTime{*m->made + m->length.value_or(std::chrono::seconds(0)),
                                   std::chrono::minutes(0)};
    }
    for (const std::string& path : {sidecar_, stem_sidecar_}) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Error::Wrap(Error::FromErrno(errno, "lstat", path), "sidecar " + BaseName(path));
      }
      Result<std::string> text = ReadSidecar(path);
      Result<std::optional<tiff::Position>> stated =
          text ? xmp::ReadPosition(*text) : Result<std::optional<tiff::Position>>(text.error());
      if (!stated) {
        refusal_ = Error::Wrap(std::move(stated).error(), "sidecar " + BaseName(path));
      } else if (!*stated) {
        refusal_ = Error("sidecar " + BaseName(path) + " states no position");
      } else {
        said.position = true;
      }
      break;
    }
    return said;
  }

  Status CanTake() override {
    if (refusal_) return *refusal_;
    return {};
  }

  Result<Carrier> Carry(const tiff::Position& pos) override {
    Result<std::string> text = xmp::Sidecar(pos);
    if (!text) return std::move(text).error();
    return Carrier(
        Sidecar{.path = sidecar_, .text = std::move(*text), .also_absent = stem_sidecar_});
  }

 private:
  // "VID.xmp" beside "VID.mkv": the name without its extension, and ".xmp".
  static std::string StemSidecar(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return path.substr(0, dot) + ".xmp";
  }

  splice::FdSource source_;
  const std::string sidecar_;
  const std::string stem_sidecar_;
  std::optional<Error> refusal_;
};

template <class R>
std::unique_ptr<Reader> Open(const OpenFile& file) {
  return std::make_unique<R>(file);
}

constexpr Row kRows[] = {
    {watch::Kind::kJpeg, Open<Jpeg>, false},
    {watch::Kind::kRaw, Open<Raw>, false},
    {watch::Kind::kVideo, Open<Movie>, true},
    {watch::Kind::kMatroska, Open<Matroska>, true},
};

}  // namespace

const Row& RowOf(watch::Kind kind) {
  for (const Row& row : kRows) {
    if (row.kind == kind) return row;
  }
  return kRows[0];
}

}  // namespace lodemark::tag
