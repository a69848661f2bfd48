#include "user_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

extern char** environ;

namespace lodemark::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The directory of this process's cgroup in the unified (version 2) hierarchy: the hierarchy's
// mount point joined with the "0::" line of /proc/self/cgroup. "" when there is none.
std::string OwnCgroup() {
  std::string mount;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; mount.empty() && std::getline(mountinfo, line);) {
    // "<id> <parent> <dev> <root> <mount point> <options...> - <type> <source> <options>"
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    fields >> id >> parent >> dev >> root >> point;
    while (fields >> word && word != "-") {
    }
    if (fields >> word && word == "cgroup2" && root == "/") mount = point;
  }
  if (mount.empty()) return "";
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (line.starts_with("0::/")) return mount + (line == "0::/" ? "" : line.substr(3));
  }
  return "";
}

// Kills what is left in a cgroup and removes it with every cgroup below it.
void RemoveCgroup(const std::string& dir) {
  std::ofstream(dir + "/cgroup.kill") << "1";  // absent before Linux 5.14: nothing to kill then
  for (int i = 0; i < 50; ++i) {
    std::ifstream events(dir + "/cgroup.events");
    std::string line;
    bool populated = false;
    while (std::getline(events, line)) populated |= line == "populated 1";
    if (!populated) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // The deepest first: a cgroup with children cannot be removed.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  dirs.push_back(dir);
  for (const fs::path& d : dirs) ::rmdir(d.c_str());
}

}  // namespace

std::string UserManager::Unavailable() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  if (!Exists("/usr/lib/systemd/systemd") || !HaveProgram("unshare") || !HaveProgram("systemctl")) {
    return "systemd or unshare not installed";
  }
  return "";
}

UserManager::UserManager(const std::string& tmp, const std::string& home,
                         const std::string& config_home, const std::string& api_bus)
    : runtime_(tmp + "/run"), home_(home), config_home_(config_home) {
  ::mkdir(runtime_.c_str(), 0700);
  // Masked: the manager would start a session bus of its own and point every service at it,
  // where a test wants its private one or none. Without the mask no manager is started.
  const fs::path units = fs::path(config_home) / "systemd/user";
  std::error_code ec;
  fs::create_directories(units, ec);
  if (!ec) {
    fs::remove(units / "dbus.socket", ec);
    if (!ec && api_bus.empty()) fs::create_symlink("/dev/null", units / "dbus.socket", ec);
  }
  if (!ec && !api_bus.empty()) {
    WriteFileOrDie(units / "dbus.socket", "[Socket]\nListenStream=%t/bus-stand-in\n");
    WriteFileOrDie(units / "dbus.service", "[Service]\nExecStart=/bin/sleep infinity\n");
  }
  if (ec) {
    why_ = "mask " + (units / "dbus.socket").string() + ": " + ec.message();
    ADD_FAILURE() << why_;
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("DBUS_")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + config_home);
  env.push_back("XDG_RUNTIME_DIR=" + runtime_);
  env.push_back("SYSTEMD_LOG_TARGET=console");  // into manager.log, for failures
  if (!api_bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + api_bus);
  // A manager makes its units' cgroups below the cgroup it starts in (less a final
  // "/init.scope"). Two managers started from one cgroup, as tests run side by side are, would
  // share lodemark.service's, and one stopping its service would kill the other's pass: each
  // starts in a cgroup of its own. Where none can be made, it starts in this process's.
  std::string enter_cgroup;
  if (const std::string own = OwnCgroup(); !own.empty()) {
    const std::string dir = own + "/lodemark-manager-" + fs::path(tmp).filename().string();
    if (::mkdir(dir.c_str(), 0755) == 0) {
      cgroup_ = dir;
      enter_cgroup = "{ echo $$ > '" + dir + "/cgroup.procs'; } 2>/dev/null; ";
    }
  }
  const std::string script = enter_cgroup +
                             "mount --make-rprivate / && mount -t tmpfs tmpfs /run/systemd && "
                             "mkdir /run/systemd/system && exec /usr/lib/systemd/systemd --user";
  std::vector<std::string> argv = {"unshare", "-m", "/bin/sh", "-c", script};
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (tmp + "/manager.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawnp(&pid_, "unshare", &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; pid_ > 0 && i < 100 && !Exists(runtime_ + "/systemd/private"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  if (pid_ <= 0) {
    why_ = "unshare could not be started";
  } else if (!ready()) {
    why_ = "the manager did not come up within 10 s; see " + tmp + "/manager.log";
  }
  if (!why_.empty() || api_bus.empty()) return;
  if (std::string out; Systemctl("start dbus.socket dbus.service", &out) != 0) {
    why_ = "start the bus stand-ins: " + out;
    return;
  }
  const std::string owned = "dbus-send --bus='" + api_bus +
                            "' --print-reply=literal --dest=org.freedesktop.DBus "
                            "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                            "string:org.freedesktop.systemd1 2>/dev/null | grep -q true";
  for (int i = 0; i < 100 && RunShell(owned) != 0; ++i) std::this_thread::sleep_for(100ms);
  if (RunShell(owned) != 0) {
    why_ = "the manager did not come onto " + api_bus + " within 10 s; see " + tmp + "/manager.log";
  }
}

UserManager::~UserManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(100ms);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!cgroup_.empty()) RemoveCgroup(cgroup_);
}

bool UserManager::ready() const {
  return pid_ > 0 && Exists(runtime_ + "/systemd/private") && why_.empty();
}

int UserManager::Systemctl(const std::string& args, std::string* output) const {
  // systemctl enables units itself outside a systemd-booted system: it must see the same home.
  return RunShell("env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR='" + runtime_ + "' HOME='" +
                      home_ + "' XDG_CONFIG_HOME='" + config_home_ + "' systemctl --user " + args +
                      " 2>&1",
                  output);
}

}  // namespace lodemark::testing
