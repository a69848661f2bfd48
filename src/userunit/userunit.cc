#include "userunit/userunit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/atomicfile.h"
#include "base/fsutil.h"
#include "base/path.h"

extern char** environ;

namespace lodemark::userunit {
namespace {

using namespace std::chrono_literals;

// The text inside double quotes with every byte outside printable ASCII written as \xNN, so an
// error message stays on one line whatever the path holds.
std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;  // continuation bytes
    char32_t cp, min;
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// No unit line can carry a control character; systemd ignores lines that are not UTF-8.
Status CheckUnitText(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Error(Printable(text) +
                   " contains a control character, which a unit file cannot hold");
    }
  }
  if (!ValidUtf8(text)) {
    return Error(Printable(text) + " is not valid UTF-8, which a unit file cannot hold");
  }
  return {};
}

Duration SaturatingAdd(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Why a child that printed nothing failed, in the words users know from other tools.
std::string WaitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "wait status " + std::to_string(status);
}

// Runs argv[0], found through PATH, with stdin from /dev/null and stdout and stderr into one
// pipe. Returns the output and sets *reason when the program could not be run or did not exit
// with status 0.
std::string Run(const std::vector<std::string>& argv, std::string* reason) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *reason = "pipe: " + ErrnoText(errno);
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    *reason = "exec: \"" + argv[0] +
              "\": " + (err == ENOENT ? "executable file not found in $PATH" : ErrnoText(err));
    return "";
  }

  std::string output;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *reason = "wait: " + ErrnoText(errno);
      return output;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *reason = WaitText(status);
  return output;
}

}  // namespace

std::string Dir(const UserDirs& dirs) { return JoinPath(dirs.config_home, "systemd", "user"); }

std::string encodeUnit(const std::vector<Option>& options) {
  std::vector<std::string_view> sections;
  for (const Option& o : options) {
    if (std::find(sections.begin(), sections.end(), o.section) == sections.end()) {
      sections.push_back(o.section);
    }
  }
  std::string out;
  for (std::string_view section : sections) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += section;
    out += "]\n";
    for (const Option& o : options) {
      if (o.section == section) out += o.key + "=" + o.value + "\n";
    }
  }
  return out;
}

std::string systemdSec(Duration d) {
  constexpr int64_t kSecond = std::chrono::nanoseconds(1s).count();
  const int64_t ns = d.count();
  int64_t secs = ns / kSecond;
  const int64_t rest = ns % kSecond;
  if (rest >= kSecond / 2) ++secs;
  if (rest <= -kSecond / 2) --secs;
  if (secs < 1) secs = 1;
  return std::to_string(secs) + "s";
}

Result<std::string> quote(std::string_view path) {
  if (Status s = CheckUnitText(path); !s) return std::move(s).error();
  const bool quoted = path.empty() || path.find_first_of(" \"'\\") != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (char c : path) {
    if (c == '%' || c == '$') out += c;                  // "%%" and "$$" stand for themselves
    if (quoted && (c == '"' || c == '\\')) out += '\\';  // unquoted, neither occurs
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

Result<std::string> quoteProgram(std::string_view path) {
  if (Status s = CheckUnitText(path); !s) return std::move(s).error();
  if (path.find_first_of("\"'\\") != std::string_view::npos) {
    return Error(Printable(path) +
                 " contains a quote or backslash, which systemd refuses in a program's path");
  }
  const bool quoted = path.empty() || path.find(' ') != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (char c : path) {
    if (c == '%') out += c;
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

Result<std::string> pathValue(std::string_view path) {
  if (Status s = CheckUnitText(path); !s) return std::move(s).error();
  if (!path.starts_with('/')) {
    return Error(Printable(path) + " is not an absolute path, which systemd refuses to watch");
  }
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return Error(Printable(path) + " has a \"..\" element, which systemd refuses to watch");
    }
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  }
  if (path.ends_with(' ') || path.ends_with('\\')) {
    return Error(Printable(path) +
                 " ends in a space or a backslash, which a unit file cannot hold there");
  }
  std::string out;
  for (char c : CleanPath(path)) {
    if (c == '%') out += c;
    out += c;
  }
  return out;
}

Result<std::string> ServiceBody(std::string_view exe, std::string_view log_path,
                                Duration gps_timeout, bool watched) {
  Result<std::string> q_exe = quoteProgram(exe);
  if (!q_exe) return Error::Wrap(std::move(q_exe).error(), "executable path");
  Result<std::string> q_log = quote(log_path);
  if (!q_log) return Error::Wrap(std::move(q_log).error(), "log path");
  // The pass itself gives up on GPS after gps_timeout; the margin lets it write and notify.
  const Duration start_timeout = std::max<Duration>(SaturatingAdd(gps_timeout, 2min), 3min);
  std::vector<Option> options = {
      {"Unit", "Description", "Meridane scan"},
      {"Service", "Type", "oneshot"},
      {"Service", "ExecStart", *q_exe + " -log " + *q_log},
      {"Service", "TimeoutStartSec", systemdSec(start_timeout)},
      {"Service", "Nice", "10"},
  };
  if (watched) {
    // Every saved photo may start a pass. systemd's default of at most five starts in ten
    // seconds would fail the path unit for good during a burst of photos, and what a pass
    // writes starts no other pass, so there is no loop for the limit to stop.
    options.push_back({"Unit", "StartLimitIntervalSec", "0"});  // lands in [Unit]
    // systemd drops the path unit's events while a pass runs and watches again only once it
    // has exited: a photo closed in between would wait for the timer. The pass cannot look
    // after its own exit, so it restarts the follow-up timer, named here, as it ends.
    options.push_back(
        {"Service", "Environment", std::string(kAgainVariable) + "=" + std::string(kAgainName)});
  }
  return encodeUnit(options);
}

std::string TimerBody(Duration scan_every) {
  return encodeUnit({
      {"Unit", "Description", "Meridane periodic scan"},
      {"Timer", "OnActiveSec", "5s"},
      {"Timer", "OnUnitActiveSec", systemdSec(scan_every)},
      {"Timer", "Persistent", "true"},
      {"Timer", "AccuracySec", "30s"},
      {"Timer", "Unit", std::string(kServiceName)},
      {"Install", "WantedBy", "timers.target"},
  });
}

std::string AgainBody() {
  return encodeUnit({
      {"Unit", "Description", "Meridane follow-up scan"},
      // Every pass of a burst restarts it: systemd's default of five starts in ten seconds
      // would fail it for good in the middle of one.
      {"Unit", "StartLimitIntervalSec", "0"},
      // Long enough for the pass that restarted it to have exited (a start while it still runs
      // would merge into it), short enough that a photo saved as it ended soon has a position.
      {"Timer", "OnActiveSec", std::string(kAgainDelay)},
      // The default of a minute would let systemd put the pass off by that much.
      {"Timer", "AccuracySec", "100ms"},
      // Inactive again once elapsed, so that "active" means a follow-up is pending.
      {"Timer", "RemainAfterElapse", "no"},
      {"Timer", "Unit", std::string(kServiceName)},
  });
}

Result<std::string> PathBody(const std::vector<std::string>& watched) {
  std::vector<Option> options = {{"Unit", "Description", "Meridane scan of new photos"}};
  for (const std::string& dir : watched) {
    Result<std::string> value = pathValue(dir);
    if (!value) return Error::Wrap(std::move(value).error(), "watched directory");
    options.push_back({"Path", "PathChanged", std::move(*value)});
  }
  options.push_back({"Path", "Unit", std::string(kServiceName)});
  options.push_back({"Install", "WantedBy", "paths.target"});
  return encodeUnit(options);
}

Status Write(const UserDirs& dirs, const std::string& exe, const std::string& log_path,
             Duration scan_every, Duration gps_timeout, const std::vector<std::string>& watched) {
  Result<std::string> service = ServiceBody(exe, log_path, gps_timeout, !watched.empty());
  if (!service) return std::move(service).error();
  Result<std::string> path_unit = watched.empty() ? std::string() : PathBody(watched);
  if (!path_unit) return std::move(path_unit).error();
  // Without a config home the directory would be relative to wherever the command runs.
  if (dirs.config_home.empty()) return Error("no home/config dir");
  const std::string dir = Dir(dirs);
  if (Status s = MakeDirs(dir, 0755); !s) return s;
  if (Status s = MakeDirs(DirName(log_path), 0755); !s) return s;
  const atomicfile::Options options{.mode = 0644, .keep_target_mode = true};
  if (Status s = atomicfile::WriteFile(JoinPath(dir, kServiceName), *service, options); !s) {
    return s;
  }
  if (Status s = atomicfile::WriteFile(JoinPath(dir, kTimerName), TimerBody(scan_every), options);
      !s || watched.empty()) {
    return s;
  }
  if (Status s = atomicfile::WriteFile(JoinPath(dir, kAgainName), AgainBody(), options); !s) {
    return s;
  }
  return atomicfile::WriteFile(JoinPath(dir, kPathName), *path_unit, options);
}

Status systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string reason;
  const std::string output = Run(argv, &reason);
  if (reason.empty()) return {};
  std::string_view detail = TrimSpace(output);
  if (detail.empty()) detail = reason;
  return Error("systemctl --user " + Join(args) + ": " + std::string(detail));
}

Status Enable(const UserDirs& dirs, bool watch) {
  // Stops a pass the timer may have started meanwhile, so the new units take over cleanly.
  (void)systemctl({"disable", "--now", std::string(kServiceName)});
  if (!watch && !dirs.config_home.empty()) {
    // Stopped and disabled while its file is there: without it systemctl cannot find the
    // unit, and its enablement link would stay behind.
    const std::string path_unit = JoinPath(Dir(dirs), kPathName);
    struct stat st;
    if (::lstat(path_unit.c_str(), &st) == 0) {
      (void)systemctl({"disable", "--now", std::string(kPathName)});
      ::unlink(path_unit.c_str());
    }
    const std::string again = JoinPath(Dir(dirs), kAgainName);
    if (::lstat(again.c_str(), &st) == 0) {
      (void)systemctl({"stop", std::string(kAgainName)});
      ::unlink(again.c_str());
    }
  }
  if (Status s = systemctl({"daemon-reload"}); !s) return s;
  if (Status s = systemctl({"enable", std::string(kTimerName)}); !s) return s;
  if (Status s = systemctl({"start", std::string(kTimerName)}); !s || !watch) return s;
  if (Status s = systemctl({"enable", std::string(kPathName)}); !s) return s;
  return systemctl({"start", std::string(kPathName)});
}

void Disable() {
  // The path unit and the follow-up timer first, so that nothing starts the service while it
  // is being stopped.
  (void)systemctl({"disable", "--now", std::string(kPathName)});
  (void)systemctl({"stop", std::string(kAgainName)});
  (void)systemctl({"disable", "--now", std::string(kTimerName)});
  (void)systemctl({"stop", std::string(kServiceName)});
  (void)systemctl({"disable", "--now", std::string(kServiceName)});
  (void)systemctl({"daemon-reload"});
}

void Remove(const UserDirs& dirs) {
  if (!dirs.config_home.empty()) {  // never delete relative to the working directory
    const std::string dir = Dir(dirs);
    ::unlink(JoinPath(dir, kServiceName).c_str());
    ::unlink(JoinPath(dir, kTimerName).c_str());
    ::unlink(JoinPath(dir, kPathName).c_str());
    ::unlink(JoinPath(dir, kAgainName).c_str());
  }
  (void)systemctl({"daemon-reload"});
}

Status Install(const UserDirs& dirs, const std::string& exe, const std::string& log_path,
               Duration scan_every, Duration gps_timeout, const std::vector<std::string>& watched) {
  if (Status s = Write(dirs, exe, log_path, scan_every, gps_timeout, watched); !s) return s;
  return Enable(dirs, !watched.empty());
}

void Uninstall(const UserDirs& dirs) {
  Disable();
  Remove(dirs);
}

}  // namespace lodemark::userunit
