/*
 * Turns the command line into one action and an exit status. Main settles usage errors and the
 * version before it touches a file, then resolves the user's directories, opens the log, loads the
 * configuration and branches to uninstall, install or scan. The log is attached ahead of the
 * configuration so that a configuration error is recorded there too. Failures in these steps go
 * through Fatal, which ends the process, so AttachLogFile and InstallCommand return only on
 * success.
 */
#include "app/entry.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/flags.h"
#include "app/pass.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/path.h"
#include "base/xdg.h"
#include "userunit/userunit.h"
#include "watch/watch.h"

namespace lodemark::app {
namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Opens (creating it and its directory) the log file for appending, and attaches it.
int AttachLogFile(const std::string& path) {
  if (Status s = MakeDirs(DirName(path), 0755); !s) {
    Fatal(fmt::format("log dir: {}", s.error().message()));
  }
  Result<logging::OpenedFile> file = logging::OpenFile(path);
  if (!file) Fatal(fmt::format("log: {}", file.error().message()));
  logging::SetFile(file->fd);
  // A failed rotation does not stop the run: the file is open all the same, and since SetFile has
  // already run, this note lands in it.
  if (file->rotation) logging::Printf("log: {}", file->rotation->message());
  return file->fd;
}

void InstallCommand(const UserDirs& dirs, const cfg::Config& config, const std::string& log_path) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink writes no terminating NUL, so n, not the buffer's content, sets the length of exe
  // below.
  if (n < 0) {
    Fatal(fmt::format("executable: {}",
                      Error::FromErrno(errno, "readlink", "/proc/self/exe").message()));
  }
  std::string exe(buf, static_cast<size_t>(n));
  // Given a null buffer, realpath allocates its result, hence the free. If it fails, the text of
  // the link stays in use.
  if (char* resolved = ::realpath(exe.c_str(), nullptr)) {
    exe = resolved;
    std::free(resolved);
  }
  // The directories as they are now: a folder made later is watched once installed again.
  const std::vector<std::string> watched =
      config.watch ? TreesOf(config).Directories() : std::vector<std::string>{};
  if (Status s =
          userunit::Install(dirs, exe, log_path, config.scan_every, config.gps_timeout, watched);
      !s) {
    Fatal(fmt::format("install: {}", s.error().message()));
  }
  std::string line =
      fmt::format("installed user timer every {} exe={}", FormatDuration(config.scan_every), exe);
  if (!watched.empty())
    line += fmt::format("; {} watches {} dir(s)", userunit::kPathName, watched.size());
  logging::Print(line);
}

}  // namespace

std::string_view Version() { return LODEMARK_VERSION; }

void Fatal(std::string_view message) {
  logging::Print(message);
  // std::exit does not unwind the stack: destructors of the callers' locals do not run, and Main's
  // log descriptor is left to the kernel.
  std::exit(1);
}

void logConfig(const cfg::Config& c) {
  logging::Printf(
      "{} config={} dir={} skip_dirs={} max_age={} scan_every={} gps_timeout={} notify={} "
      "positioning={} video_dir={} sidecars={}",
      Version(), c.source, c.dir, Join(c.skip_dirs, ","), FormatDuration(c.max_age),
      FormatDuration(c.scan_every), FormatDuration(c.gps_timeout), cfg::Word(c.notify),
      cfg::Word(c.positioning), c.video_dir, c.sidecars);
}

int Main(const std::vector<std::string>& args) {
  ParsedArgs parsed = ParseArgs(args);
  // Zero or more means that parsing has settled the run (0 for -h, 2 for an unknown flag); a
  // negative status means carry on.
  if (parsed.exit_status >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }
  const Options& opt = parsed.options;
  if (opt.version) {
    logging::Print(Version());
    return 0;
  }

  const UserDirs dirs = ResolveUserDirs();
  const std::string log_path =
      opt.log.empty() ? JoinPath(dirs.cache_home, "lodemark.log") : opt.log;
  int log_fd = -1;
  // A plain scan without -log gets no file, while install and uninstall fall back to the one under
  // cache_home. An empty -log value counts as none.
  if (!opt.log.empty() || opt.install || opt.uninstall) {
    log_fd = AttachLogFile(log_path);
  }

  Result<cfg::Config> config = cfg::Load(opt.config, dirs);
  if (!config) Fatal(fmt::format("config: {}", config.error().message()));

  // Tested before install, so uninstall wins when both flags are given.
  if (opt.uninstall) {
    userunit::Uninstall(dirs);
    logging::Print("removed user timer");
  } else if (opt.install) {
    InstallCommand(dirs, *config, log_path);
  } else {
    ScanCommand(*config, JoinPath(dirs.cache_home, "lodemark.seen"),
                JoinPath(dirs.cache_home, "lodemark.lock"));
  }

  if (log_fd >= 0) {
    // Detach before closing, or a later message would go to a closed descriptor, or to another
    // file that had taken its number.
    logging::SetFile(-1);
    ::close(log_fd);
  }
  return 0;
}

}  // namespace lodemark::app
