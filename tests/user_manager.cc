#include "user_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

extern char** environ;

namespace lodemark::testing {

using namespace std::chrono_literals;

std::string UserManager::Unavailable() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  if (!Exists("/usr/lib/systemd/systemd") || !HaveProgram("unshare") || !HaveProgram("systemctl")) {
    return "systemd or unshare not installed";
  }
  return "";
}

UserManager::UserManager(const std::string& tmp, const std::string& home,
                         const std::string& config_home)
    : runtime_(tmp + "/run"), home_(home), config_home_(config_home) {
  ::mkdir(runtime_.c_str(), 0700);
  // Masked: the manager would start a session bus of its own and point every service at it,
  // where a test wants its private one or none. Without the mask no manager is started.
  namespace fs = std::filesystem;
  const fs::path units = fs::path(config_home) / "systemd/user";
  std::error_code ec;
  fs::create_directories(units, ec);
  if (!ec) {
    fs::remove(units / "dbus.socket", ec);
    if (!ec) fs::create_symlink("/dev/null", units / "dbus.socket", ec);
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
  const std::string script =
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
}

UserManager::~UserManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool UserManager::ready() const { return pid_ > 0 && Exists(runtime_ + "/systemd/private"); }

int UserManager::Systemctl(const std::string& args, std::string* output) const {
  // systemctl enables units itself outside a systemd-booted system: it must see the same home.
  return RunShell("env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR='" + runtime_ + "' HOME='" +
                      home_ + "' XDG_CONFIG_HOME='" + config_home_ + "' systemctl --user " + args +
                      " 2>&1",
                  output);
}

}  // namespace lodemark::testing
