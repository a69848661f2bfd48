#include "tag/tag.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/atomicfile.h"
#include "base/fsutil.h"
#include "splice/splice.h"
#include "tag/kinds.h"
#include "watch/watch.h"

namespace lodemark::tag {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Opening never blocks (a FIFO with a JPEG name) and never makes a terminal ours.
int OpenForReading(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

// Whether the kernel refuses a read lease on the file open on fd, as it does exactly while
// another open file description of it is open for writing; nullopt where it takes no lease at
// all (EINVAL from FUSE and many network file systems, ENOLCK, EACCES for a file of another
// owner, leases switched off). A lease taken is given back at once. Should a writer open the
// file in between, the lease break is signalled with SIGURG, which is ignored unless handled,
// rather than SIGIO, which would end the process.
std::optional<bool> LeaseRefused(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (lease_call(fd, F_RDLCK) == 0) {
    lease_call(fd, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// Whether the file open on fd, whose status is st, is open for writing elsewhere, as a camera
// app's is while it saves the picture. Where the kernel cannot tell, a writer that still has the
// file open has most likely written to it just now, so a file modified or changed within
// kRecentlyWritten of now counts as being written. Counting it as closed could race the writer:
// its last bytes would go to the old file, unlinked by the rename.
bool BeingWritten(int fd, const struct stat& st, TimePoint now) {
  if (std::optional<bool> refused = LeaseRefused(fd)) return *refused;
  return Recent(st.st_mtim, now) || Recent(st.st_ctim, now);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether path is still the file whose status was before.
bool Unchanged(const std::string& path, const struct stat& before) {
  struct stat now;
  return ::stat(path.c_str(), &now) == 0 && SameFile(before, now);
}

// What a file's status alone tells, without opening it: kTooOld by its modification time, or
// what the cache holds of it unchanged; "" when it has to be read.
std::string FromStatus(const std::string& path, const struct stat& st, Duration max_age,
                       seen::Cache* cache, TimePoint now) {
  const int64_t elapsed =
      SaturatingSub(duration_cast<nanoseconds>(now.time_since_epoch()).count(), Nanos(st.st_mtim));
  if (max_age.count() > 0 && elapsed > max_age.count()) return kTooOld;
  const std::optional<seen::Mark> mark =
      cache != nullptr ? cache->Find(path, Nanos(st.st_mtim), st.st_size) : std::nullopt;
  if (!mark) return "";
  switch (*mark) {
    case seen::Mark::kTagged:
      return kAlreadyTagged;
    case seen::Mark::kOld:
      return kTooOld;
    case seen::Mark::kRefused:
      return kNeverTaggable;
  }
  return "";
}

// A regular file open for reading, with its status as taken from the open file and its kind's
// reader: whatever Check and File decide of it, and the plan, come from here, each read once.
class Opened {
 public:
  Opened(Fd fd, const struct stat& st, const std::string& path)
      : fd_(std::move(fd)),
        st_(st),
        path_(path),
        row_(RowOf(watch::KindOf(path))),
        reader_(row_.open({fd_.get(), st_, path_})) {}
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  // Why the file is skipped, or "" when it needs a position: what its metadata says, each
  // lasting answer remembered in the cache (see Check).
  std::string Decide(Duration max_age, seen::Cache* cache, TimePoint now);
  // Whether another program still has it open for writing (BeingWritten), asked once.
  bool Writing(TimePoint now) {
    if (!writing_) writing_ = BeingWritten(fd_.get(), st_, now);
    return *writing_;
  }
  Reader& reader() { return *reader_; }
  int fd() const { return fd_.get(); }
  const struct stat& st() const { return st_; }
  Fd Release() { return std::move(fd_); }

 private:
  // What the metadata tells about the file.
  struct Look {
    enum class What { kNoPosition, kPosition, kTakenLongAgo, kRefused } what = What::kNoPosition;
    std::string why;      // the refusal
    bool lasting = true;  // a refusal holds while the file is unchanged
  };
  static Look Refused(const Error& e) {
    // A read error says nothing lasting about the file.
    return Look{Look::What::kRefused, e.message(), e.errnum() == 0};
  }
  Look LookAt(Duration max_age, TimePoint now);

  Fd fd_;
  const struct stat st_;
  const std::string path_;
  const Row& row_;
  const std::unique_ptr<Reader> reader_;
  std::optional<bool> writing_;
};

Opened::Look Opened::LookAt(Duration max_age, TimePoint now) {
  using What = Look::What;
  Look look;
  if (Result<Said> said = reader_->Metadata(); !said) {
    look = Refused(said.error());
  } else if (said->position) {
    return Look{What::kPosition, "", true};
  } else if (said->taken && TakenTooLongAgo(*said->taken, max_age, now)) {
    return Look{What::kTakenLongAgo, "", true};
  } else if (Status can = reader_->CanTake(); !can) {
    look = Refused(can.error());
  }
  const bool refused = look.what == What::kRefused;
  if (!row_.recording) {
    // A photo still being saved may be refused for what it lacks so far: it then waits for its
    // writer, as one that needs a position does.
    if (refused && look.lasting && Writing(now)) return {};
    return look;
  }
  // A recording still being written may lack what it gets at its end, and one that reads well
  // would keep positioning on for as long as it runs: either way it waits for a later pass.
  if ((refused && !look.lasting) || !Writing(now)) return look;
  if (!refused) return Look{What::kRefused, kBeingWritten, false};
  look.lasting = false;
  return look;
}

std::string Opened::Decide(Duration max_age, seen::Cache* cache, TimePoint now) {
  const Look look = LookAt(max_age, now);
  auto remember = [&](seen::Mark mark) {
    if (cache != nullptr) cache->Remember(path_, Nanos(st_.st_mtim), st_.st_size, mark);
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
  if (std::string known = FromStatus(path, st, max_age, cache, now); !known.empty()) return known;
  // A picture that cannot be opened or read counts as having no position: File will say why.
  Fd fd(OpenForReading(dir, name));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  Opened file(std::move(fd), st, path);
  return file.Decide(max_age, cache, now);
}

bool HasGPS(const std::string& path) {
  Fd fd(OpenForReading(AT_FDCWD, path.c_str()));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // No age limit: only the position counts.
  Opened file(std::move(fd), st, path);
  return file.Decide(Duration::zero(), nullptr, std::chrono::system_clock::now()) == kAlreadyTagged;
}

LeaseCall SetLeaseCallForTesting(LeaseCall call) {
  LeaseCall previous = lease_call;
  lease_call = call != nullptr ? call : FcntlLease;
  return previous;
}

struct Staged::State {
  std::optional<FileResult> skip;  // set when nothing is pending
  std::string path;
  // The picture, open for the lease asked again just before the rename, and its status then.
  Fd picture;
  struct stat before {};
  std::optional<atomicfile::Pending> pending;
  std::uint64_t size = 0;
  // For a sidecar: the other name readers take for it, which must still be free at the rename.
  std::optional<std::string> also_absent;
  seen::Cache* cache = nullptr;
};

Staged::Staged(std::unique_ptr<State> state) : state_(std::move(state)) {}
Staged::Staged(Staged&&) noexcept = default;
Staged& Staged::operator=(Staged&&) noexcept = default;
Staged::~Staged() = default;

bool Staged::pending() const { return state_ && state_->pending.has_value(); }
std::uint64_t Staged::size() const { return pending() ? state_->size : 0; }

namespace {

// A pending file written, and what waits for it at the commit.
struct Written {
  atomicfile::Pending pending;
  std::uint64_t size = 0;
  // For a sidecar: the other name readers take for it, which must still be free at the rename.
  std::optional<std::string> also_absent;
};

// What carries the position of the file open in `file` at path, written to a pending file.
struct Write {
  const std::string& path;
  Opened& file;
  atomicfile::Placements* placements;

  Result<Written> operator()(const splice::Plan& plan) const {
    // The new bytes are written from memory; the ranges of the old file that stay as they were
    // (the image data) are copied by the kernel, which shares their blocks where it can.
    Result<atomicfile::Pending> pending =
        atomicfile::Pending::Open(path, {.mode = 0600, .keep_target_mode = true}, placements);
    if (!pending) return std::move(pending).error();
    for (const splice::Piece& piece : plan.pieces) {
      Status s = piece.copied ? pending->Copy(file.fd(), piece.offset, piece.length, path)
                              : pending->Write({reinterpret_cast<const char*>(piece.bytes.data()),
                                                piece.bytes.size()});
      if (!s) return std::move(s).error();
    }
    // The new file keeps the old one's modification time, to the nanosecond.
    const timespec times[2] = {file.st().st_mtim, file.st().st_mtim};
    if (::futimens(pending->fd(), times) != 0) {
      return Error::FromErrno(errno, "chtimes", pending->path());
    }
    return Written{std::move(*pending), plan.size(), std::nullopt};
  }

  Result<Written> operator()(const Sidecar& sidecar) const {
    // The file's permission bits but the execute bits, whatever the umask: whoever may read the
    // recording may read where it was made.
    Result<atomicfile::Pending> pending =
        atomicfile::Pending::Open(sidecar.path,
                                  {.mode = file.st().st_mode & 0666,
                                   .keep_target_mode = false,
                                   .exact_mode = true,
                                   .no_replace = true},
                                  placements);
    if (!pending) return std::move(pending).error();
    if (Status s = pending->Write(sidecar.text); !s) return std::move(s).error();
    return Written{std::move(*pending), sidecar.text.size(), sidecar.also_absent};
  }
};

}  // namespace

Result<Staged> Stage(const std::string& path, const tiff::Position& pos, Duration max_age,
                     seen::Cache* cache, TimePoint now, atomicfile::Placements* placements) {
  auto skip = [](std::string reason) {
    auto state = std::make_unique<Staged::State>();
    state->skip = FileResult{false, std::move(reason)};
    return Staged(std::move(state));
  };
  Fd fd(OpenForReading(AT_FDCWD, path.c_str()));
  struct stat before;
  if (fd.get() < 0) {
    // What Check would say of a file that cannot be opened, before the failure itself.
    const int err = errno;
    if (::stat(path.c_str(), &before) != 0) {
      return skip(Error::FromErrno(errno, "stat", path).message());
    }
    if (std::string known = FromStatus(path, before, max_age, cache, now); !known.empty()) {
      return skip(std::move(known));
    }
    return Error::FromErrno(err, "open", path);
  }
  // The status taken here is what the file must still be just before the rename; its
  // modification time is the one the new file keeps.
  if (::fstat(fd.get(), &before) != 0) return Error::FromErrno(errno, "stat", path);
  if (std::string known = FromStatus(path, before, max_age, cache, now); !known.empty()) {
    return skip(std::move(known));
  }
  if (!S_ISREG(before.st_mode)) return Error("read " + path + ": not a regular file");
  Opened file(std::move(fd), before, path);
  if (std::string reason = file.Decide(max_age, cache, now); !reason.empty()) {
    return skip(std::move(reason));
  }
  if (file.Writing(now)) return skip(kBeingWritten);

  Result<Carrier> carrier = file.reader().Carry(pos);
  Result<Written> written = carrier
                                ? std::visit(Write{path, file, placements}, std::as_const(*carrier))
                                : Result<Written>(std::move(carrier).error());
  // A picture cut short or rewritten meanwhile fails its reads for that; it is the other
  // party's now.
  if (!written) {
    if (!Unchanged(path, before)) return skip(kChanged);
    return std::move(written).error();
  }
  // The flush that Commit waits for begins now, while the caller stages more.
  written->pending.StartFlush();
  auto state = std::make_unique<Staged::State>();
  state->pending = std::move(written->pending);
  state->size = written->size;
  state->also_absent = std::move(written->also_absent);
  state->path = path;
  state->picture = file.Release();
  state->before = before;
  state->cache = cache;
  return Staged(std::move(state));
}

Result<FileResult> Staged::Commit(
    atomicfile::DirectoryFlush* later,
    const std::function<void(const std::string& pending)>& before_recheck) {
  std::unique_ptr<State> spent = std::move(state_);
  State& s = *spent;
  if (s.skip) return *s.skip;
  bool changed = false;
  bool writing = false;
  Status committed = s.pending->Commit(
      [&]() -> Status {
        if (before_recheck) before_recheck(s.pending->path());
        // A writer that opened the picture since it was read would write into the old file
        // once it is renamed over.
        if (LeaseRefused(s.picture.get()).value_or(false)) {
          writing = true;
          return Error(kBeingWritten);
        }
        // A sidecar's recording must be the one read, and no sidecar may have come meanwhile
        // under the other name (the commit itself makes sure of its own).
        struct stat st;
        const bool other =
            s.also_absent && (::lstat(s.also_absent->c_str(), &st) == 0 || errno != ENOENT);
        if (!other && Unchanged(s.path, s.before)) return {};
        changed = true;
        return Error(kChanged);
      },
      later);
  s.picture.Close();
  if (committed) {
    // The new file's modification time is the old one's, and its size the plan's; a sidecar
    // leaves the recording as it was.
    if (s.cache != nullptr) {
      const int64_t size = s.also_absent ? s.before.st_size : static_cast<int64_t>(s.size);
      s.cache->Remember(s.path, Nanos(s.before.st_mtim), size);
    }
    return FileResult{true, ""};
  }
  if (writing) return FileResult{false, kBeingWritten};
  // A sidecar that someone else made meanwhile is theirs, and stays as they made it.
  if (changed || (s.also_absent && committed.error().Is(ErrorKind::kExists))) {
    return FileResult{false, kChanged};
  }
  return Error::Wrap(std::move(committed).error(), s.also_absent ? "sidecar" : "replace");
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
  Result<Staged> staged = Stage(path, pos, max_age, cache, now, placements);
  if (!staged) return std::move(staged).error();
  return staged->Commit(later, before_recheck);
}

}  // namespace lodemark::tag
