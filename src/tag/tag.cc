#include "tag/tag.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "base/atomicfile.h"
#include "splice/splice.h"
#include "tag/kinds.h"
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
  const Row& row = RowOf(watch::KindOf(path));
  const std::unique_ptr<Reader> reader = row.open({fd.get(), st, path});
  Look look;
  if (Result<Said> said = reader->Metadata(); !said) {
    look = Refused(said.error());
  } else if (said->position) {
    return Found(What::kPosition);
  } else if (said->taken && TakenTooLongAgo(*said->taken, max_age, now)) {
    return Found(What::kTakenLongAgo);
  } else if (Status can = reader->CanTake(); !can) {
    look = Refused(can.error());
  }
  const bool refused = look.what == What::kRefused;
  if (!row.recording) {
    // A photo still being saved may be refused for what it lacks so far: it then waits for its
    // writer, as one that needs a position does.
    if (refused && look.lasting && BeingWritten(fd.get(), st, now)) return {};
    return look;
  }
  // A recording still being written may lack what it gets at its end, and one that reads well
  // would keep positioning on for as long as it runs: either way it waits for a later pass.
  if ((refused && !look.lasting) || !BeingWritten(fd.get(), st, now)) return look;
  if (!refused) return Look{What::kRefused, kBeingWritten, false};
  look.lasting = false;
  return look;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Carries out what carries a position for the file at path, open on fd, whose status before
// reading was before: the file replaced by its plan, or a sidecar made beside it.
struct Write {
  const std::string& path;
  int fd;
  const struct stat& before;
  const std::function<void(const std::string& pending)>& before_recheck;
  atomicfile::DirectoryFlush* later;
  atomicfile::Placements* placements;

  // Whether path is still the file that was read.
  bool Unchanged() const {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && SameFile(before, now);
  }

  Result<FileResult> operator()(const splice::Plan& plan) const {
    // The new bytes are written from memory; the ranges of the old file that stay as they were
    // (the image data) are copied by the kernel, which shares their blocks where it can.
    Result<atomicfile::Pending> pending =
        atomicfile::Pending::Open(path, {.mode = 0600, .keep_target_mode = true}, placements);
    if (!pending) return std::move(pending).error();
    for (const splice::Piece& piece : plan.pieces) {
      Status s = piece.copied ? pending->Copy(fd, piece.offset, piece.length, path)
                              : pending->Write({reinterpret_cast<const char*>(piece.bytes.data()),
                                                piece.bytes.size()});
      if (!s) return std::move(s).error();
    }
    // The new file keeps the old one's modification time, to the nanosecond.
    const timespec times[2] = {before.st_mtim, before.st_mtim};
    if (::futimens(pending->fd(), times) != 0) {
      return Error::FromErrno(errno, "chtimes", pending->path());
    }
    bool changed = false;
    Status committed = pending->Commit(
        [&]() -> Status {
          if (before_recheck) before_recheck(pending->path());
          if (Unchanged()) return {};
          changed = true;
          return Error(kChanged);
        },
        later);
    if (committed) return FileResult{true, ""};
    if (changed) return FileResult{false, kChanged};
    return Error::Wrap(std::move(committed).error(), "replace");
  }

  Result<FileResult> operator()(const Sidecar& sidecar) const {
    // The file's permission bits but the execute bits, whatever the umask: whoever may read the
    // recording may read where it was made.
    Result<atomicfile::Pending> pending = atomicfile::Pending::Open(sidecar.path,
                                                                    {.mode = before.st_mode & 0666,
                                                                     .keep_target_mode = false,
                                                                     .exact_mode = true,
                                                                     .no_replace = true},
                                                                    placements);
    if (!pending) return std::move(pending).error();
    if (Status s = pending->Write(sidecar.text); !s) return std::move(s).error();
    bool changed = false;
    Status committed = pending->Commit(
        [&]() -> Status {
          if (before_recheck) before_recheck(pending->path());
          // The recording must be the one read, and no sidecar may have come meanwhile under the
          // other name (the commit itself makes sure of its own).
          struct stat st;
          const bool other = ::lstat(sidecar.also_absent.c_str(), &st) == 0 || errno != ENOENT;
          if (Unchanged() && !other) return {};
          changed = true;
          return Error(kChanged);
        },
        later);
    if (committed) return FileResult{true, ""};
    // A sidecar that someone else made meanwhile is theirs, and stays as they made it.
    if (changed || committed.error().Is(ErrorKind::kExists)) return FileResult{false, kChanged};
    return Error::Wrap(std::move(committed).error(), "sidecar");
  }
};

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
  const Row& row = RowOf(watch::KindOf(path));
  const std::unique_ptr<Reader> reader = row.open({fd.get(), before, path});
  Result<Carrier> carrier = reader->Carry(pos);
  if (!carrier) return std::move(carrier).error();
  Result<FileResult> written = std::visit(
      Write{path, fd.get(), before, before_recheck, later, placements}, std::as_const(*carrier));
  if (!written || !written->tagged) return written;

  if (cache != nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) cache->Remember(path, Nanos(st.st_mtim), st.st_size);
  }
  return written;
}

}  // namespace lodemark::tag
