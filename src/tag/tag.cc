#include "tag/tag.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/atomicfile.h"
#include "dng/dng.h"
#include "isobmff/isobmff.h"
#include "splice/splice.h"
#include "watch/watch.h"

namespace lodemark::tag {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Nanoseconds since the epoch, saturated: file times may lie centuries away.
int64_t Nanos(const timespec& t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kBillion = 1'000'000'000;
  if (t.tv_sec > kMax / kBillion - 1) return kMax;
  if (t.tv_sec < kMin / kBillion + 1) return kMin;
  return int64_t{t.tv_sec} * kBillion + t.tv_nsec;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Opening never blocks (a FIFO with a JPEG name) and never makes a terminal ours.
int OpenForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

int FcntlLease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }

LeaseCall lease_call = FcntlLease;

// Whether t lies less than kRecentlyWritten before or after now.
bool Recent(const timespec& t, TimePoint now) {
  const int64_t elapsed =
      SaturatingSub(duration_cast<nanoseconds>(now.time_since_epoch()).count(), Nanos(t));
  const int64_t window = duration_cast<nanoseconds>(kRecentlyWritten).count();
  return elapsed < window && elapsed > -window;
}

// Whether another open file description of the file open on fd, whose status is st, is open
// for writing, as a camera app's is while it saves the picture: the kernel refuses a read lease
// exactly then. The lease is given back at once. Should a writer open the file in between, the
// lease break is signalled with SIGURG, which is ignored unless handled, rather than SIGIO,
// which would end the process.
// Where no lease can be taken at all (EINVAL from FUSE and many network file systems, ENOLCK,
// EACCES for a file of another owner, leases switched off), the kernel cannot tell; a writer
// that still has the file open has then most likely written to it just now, so a file modified
// or changed within kRecentlyWritten of now counts as being written. Counting it as closed
// could race the writer: its last bytes would go to the old file, unlinked by the rename.
bool BeingWritten(int fd, const struct stat& st, TimePoint now) {
  if (::fcntl(fd, F_SETSIG, SIGURG) == 0) {
    if (lease_call(fd, F_RDLCK) == 0) {
      lease_call(fd, F_UNLCK);
      return false;
    }
    if (errno == EAGAIN) return true;
  }
  return Recent(st.st_mtim, now) || Recent(st.st_ctim, now);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A picture's bytes. They are left uninitialised until read: zeroing megabytes that the read
// overwrites at once would cost as much as the copy itself.
struct Picture {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// The whole picture open on fd, whose status is st.
Result<Picture> ReadPicture(int fd, const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  // The codec refuses larger input; reading it first would only cost memory.
  if (static_cast<uint64_t>(st.st_size) > exifgps::kMaxInputSize) {
    return exifgps::TooLarge(static_cast<uint64_t>(st.st_size));
  }
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  Picture pic{std::make_unique_for_overwrite<uint8_t[]>(capacity), 0};
  for (;;) {
    if (pic.size == capacity) {
      // Grown since its status was taken; the comparison before the rename will notice.
      if (capacity > exifgps::kMaxInputSize) break;
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity * 2);
      std::memcpy(bigger.get(), pic.data.get(), pic.size);
      pic.data = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n = ::read(fd, pic.data.get() + pic.size, capacity - pic.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read", path);
    if (n == 0) break;
    pic.size += static_cast<size_t>(n);
  }
  return pic;
}

isobmff::Location ToLocation(const tiff::Position& pos) {
  return isobmff::Location{.lat = pos.lat, .lon = pos.lon, .alt = pos.alt, .has_alt = pos.has_alt};
}

// The new file with pos written, as a plan over the file open on fd. A JPEG is read whole (the
// codec bounds its size) and its image data planned as a range of the old file; the codecs of
// raw photos and videos read only their metadata.
Result<splice::Plan> PlanPosition(watch::Kind kind, int fd, const struct stat& st,
                                  const std::string& path, const tiff::Position& pos) {
  const splice::FdSource file(fd, static_cast<std::uint64_t>(st.st_size), path);
  switch (kind) {
    case watch::Kind::kRaw:
      return dng::SetGPS(file, pos);
    case watch::Kind::kVideo:
      return isobmff::SetPosition(file, ToLocation(pos));
    default:
      break;
  }
  Result<Picture> read = ReadPicture(fd, st, path);
  if (!read) return std::move(read).error();
  Result<exifgps::GPSRewrite> rewrite = exifgps::SetGPSHead(read->bytes(), pos);
  if (!rewrite) return std::move(rewrite).error();
  splice::Plan plan;
  plan.Add(rewrite->head);
  plan.Copy(rewrite->tail_offset, read->size - rewrite->tail_offset);
  return plan;
}

// What the metadata of a file tells about it.
struct Look {
  enum class What { kNoPosition, kPosition, kTakenLongAgo, kRefused } what = What::kNoPosition;
  std::string why;      // the refusal
  bool lasting = true;  // a refusal holds while the file is unchanged
};

Look Found(Look::What what) { return Look{what, "", true}; }

Look Refused(const Error& e) {
  // A read error says nothing lasting about the file.
  return Look{Look::What::kRefused, e.message(), e.errnum() == 0};
}

Look LookAt(const std::string& path, Duration max_age, TimePoint now) {
  using What = Look::What;
  Fd fd(OpenForReading(path));
  if (fd.get() < 0) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const watch::Kind kind = watch::KindOf(path);
  const splice::FdSource file(fd.get(), static_cast<std::uint64_t>(st.st_size), path);
  Look look;
  switch (kind) {
    case watch::Kind::kRaw: {
      Result<dng::Metadata> m = dng::ReadMetadata(file);
      if (!m) {
        look = Refused(m.error());
      } else if (m->position) {
        return Found(What::kPosition);
      } else if (m->taken && TakenTooLongAgo(*m->taken, max_age, now)) {
        return Found(What::kTakenLongAgo);
      } else if (Status can = dng::CanSetGPS(file); !can) {
        look = Refused(can.error());
      }
      break;
    }
    case watch::Kind::kVideo: {
      Result<isobmff::Metadata> m = isobmff::ReadMetadata(file);
      if (!m) {
        look = Refused(m.error());
      } else if (m->tagged) {
        return Found(What::kPosition);
      } else if (m->created && TakenTooLongAgo({*m->created, std::nullopt}, max_age, now)) {
        return Found(What::kTakenLongAgo);
      }
      break;
    }
    default: {
      Result<std::vector<uint8_t>> prefix = exifgps::ReadMetadataPrefix(fd.get());
      if (!prefix) {
        if (prefix.error().errnum() != 0) return {};  // as before: read, it would have none
        look = Refused(prefix.error());
        break;
      }
      exifgps::Metadata m = exifgps::ReadMetadata(*prefix);
      if (m.position) return Found(What::kPosition);
      if (m.taken && TakenTooLongAgo(*m.taken, max_age, now)) return Found(What::kTakenLongAgo);
      if (Status can = exifgps::CanSetGPS(*prefix); !can) look = Refused(can.error());
      break;
    }
  }
  // A file still being written (a camera app saving a photo, a recording) may be refused for
  // what it lacks so far. A photo then waits for its writer as one that needs a position does;
  // a recording would keep positioning on for as long as it runs, so it waits for a later pass.
  if (look.what == What::kRefused && look.lasting && BeingWritten(fd.get(), st, now)) {
    if (kind != watch::Kind::kVideo) return {};
    look.lasting = false;
  }
  return look;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool TakenTooLongAgo(const tiff::ClockTime& taken, Duration max_age, TimePoint now) {
  // Local time lies up to 12 hours behind UTC and 14 ahead: a day covers both ways.
  constexpr std::chrono::seconds kUnzonedSlack = std::chrono::hours(24);
  // A camera's own clock, set by hand, runs off by a few minutes.
  constexpr std::chrono::seconds kZonedSlack = std::chrono::minutes(5);
  if (max_age.count() <= 0) return false;
  // In seconds: a stated year may lie far beyond what nanoseconds since 1970 hold.
  const int64_t elapsed = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() -
                          taken.utc().time_since_epoch().count();
  const int64_t limit = std::chrono::floor<std::chrono::seconds>(max_age).count() +
                        (taken.offset ? kZonedSlack : kUnzonedSlack).count();
  return elapsed > limit;
}

tiff::Position FromFix(const fix::Fix& fix) {
  tiff::Position pos;
  pos.lat = fix.lat;
  pos.lon = fix.lon;
  pos.alt = fix.alt;
  pos.has_alt = fix.has_alt;
  pos.time = fix.time;
  return pos;
}

std::string Check(const std::string& path, Duration max_age, seen::Cache* cache) {
  return Check(path, max_age, cache, std::chrono::system_clock::now());
}

std::string Check(const std::string& path, Duration max_age, seen::Cache* cache, TimePoint now) {
  return Check(AT_FDCWD, path.c_str(), path, max_age, cache, now);
}

std::string Check(int dir, const char* name, const std::string& path, Duration max_age,
                  seen::Cache* cache, TimePoint now) {
  struct stat st;
  if (::fstatat(dir, name, &st, 0) != 0) return Error::FromErrno(errno, "stat", path).message();
  const int64_t mod = Nanos(st.st_mtim);
  const int64_t elapsed =
      SaturatingSub(duration_cast<nanoseconds>(now.time_since_epoch()).count(), mod);
  if (max_age.count() > 0 && elapsed > max_age.count()) return kTooOld;
  if (cache != nullptr) {
    if (std::optional<seen::Mark> mark = cache->Find(path, mod, st.st_size)) {
      switch (*mark) {
        case seen::Mark::kTagged:
          return kAlreadyTagged;
        case seen::Mark::kOld:
          return kTooOld;
        case seen::Mark::kRefused:
          return kNeverTaggable;
      }
    }
  }
  Look look = LookAt(path, max_age, now);
  auto remember = [&](seen::Mark mark) {
    if (cache != nullptr) cache->Remember(path, mod, st.st_size, mark);
  };
  switch (look.what) {
    case Look::What::kNoPosition:
      return "";
    case Look::What::kPosition:
      remember(seen::Mark::kTagged);
      return kAlreadyTagged;
    case Look::What::kTakenLongAgo:
      remember(seen::Mark::kOld);
      return kTooOld;
    case Look::What::kRefused:
      if (look.lasting) remember(seen::Mark::kRefused);
      return look.why;
  }
  return "";
}

bool HasGPS(const std::string& path) {
  // No age limit: only the position counts.
  return LookAt(path, Duration::zero(), std::chrono::system_clock::now()).what ==
         Look::What::kPosition;
}

LeaseCall SetLeaseCallForTesting(LeaseCall call) {
  LeaseCall previous = lease_call;
  lease_call = call != nullptr ? call : FcntlLease;
  return previous;
}

Result<FileResult> File(const std::string& path, const tiff::Position& pos, Duration max_age,
                        seen::Cache* cache, atomicfile::DirectoryFlush* later,
                        atomicfile::Placements* placements) {
  return File(path, pos, max_age, cache, std::chrono::system_clock::now(), {}, later, placements);
}

Result<FileResult> File(const std::string& path, const tiff::Position& pos, Duration max_age,
                        seen::Cache* cache, TimePoint now,
                        const std::function<void(const std::string& pending)>& before_recheck,
                        atomicfile::DirectoryFlush* later, atomicfile::Placements* placements) {
  if (std::string reason = Check(path, max_age, cache, now); !reason.empty()) {
    return FileResult{false, std::move(reason)};
  }

  // The status taken before reading is what the file must still be just before the rename;
  // its modification time is the one the new file keeps.
  struct stat before;
  Fd fd(OpenForReading(path));
  if (fd.get() < 0) return Error::FromErrno(errno, "open", path);
  if (::fstat(fd.get(), &before) != 0) return Error::FromErrno(errno, "stat", path);
  if (S_ISREG(before.st_mode) && BeingWritten(fd.get(), before, now)) {
    return FileResult{false, kBeingWritten};
  }
  if (!S_ISREG(before.st_mode)) return Error("read " + path + ": not a regular file");
  Result<splice::Plan> plan = PlanPosition(watch::KindOf(path), fd.get(), before, path, pos);
  if (!plan) return std::move(plan).error();

  // The new bytes are written from memory; the ranges of the old file that stay as they were
  // (the image data) are copied by the kernel, which shares their blocks where it can.
  Result<atomicfile::Pending> pending =
      atomicfile::Pending::Open(path, {.mode = 0600, .keep_target_mode = true}, placements);
  if (!pending) return std::move(pending).error();
  for (const splice::Piece& piece : plan->pieces) {
    Status s = piece.copied ? pending->Copy(fd.get(), piece.offset, piece.length, path)
                            : pending->Write({reinterpret_cast<const char*>(piece.bytes.data()),
                                              piece.bytes.size()});
    if (!s) return std::move(s).error();
  }
  const timespec times[2] = {before.st_mtim, before.st_mtim};
  if (::futimens(pending->fd(), times) != 0) {
    return Error::FromErrno(errno, "chtimes", pending->path());
  }

  bool changed = false;
  Status committed = pending->Commit(
      [&]() -> Status {
        if (before_recheck) before_recheck(pending->path());
        struct stat now_st;
        if (::stat(path.c_str(), &now_st) != 0 || !SameFile(before, now_st)) {
          changed = true;
          return Error(kChanged);
        }
        return {};
      },
      later);
  if (!committed) {
    if (changed) return FileResult{false, kChanged};
    return Error::Wrap(std::move(committed).error(), "replace");
  }

  if (cache != nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) cache->Remember(path, Nanos(st.st_mtim), st.st_size);
  }
  return FileResult{true, ""};
}

}  // namespace lodemark::tag
