// Runs build/velmo-devbackend as a child process with its own state folder, for tests that need
// a real HTTPS backend. Needs PkgConfig::HTTPLIB (control calls) and the velmo-devbackend target.
#pragma once

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "common/json.h"

extern char** environ;

namespace velmo::testing {

class DevBackend {
 public:
  // Starts the backend; ok() tells whether it printed its line within 30 s.
  // `extra`: further command-line arguments ("--listen", ADDR).
  explicit DevBackend(const std::string& stateDir, bool demo = false, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe = std::string(VELMO_BUILD_DIR) + "/velmo-devbackend";
    std::vector<std::string> args = {exe, stateDir};
    if (demo) args.push_back("--demo");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (auto j = parseJson(line); j && j->is_object()) info_ = *j;
  }
  ~DevBackend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  bool ok() const { return info_.contains("api_port"); }
  const Json& info() const { return info_; }
  int apiPort() const { return info_.value("api_port", 0); }
  int routePort() const { return info_.value("route_port", 0); }
  int controlPort() const { return info_.value("control_port", 0); }
  std::string apiBase() const { return info_.value("api_base", ""); }
  std::string caFile() const { return info_.value("ca_file", ""); }

  // A call to the control interface; the answer's body parsed (null on failure).
  Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    // The control port sits on the address the backend listens on (127.0.0.1 unless --listen).
    httplib::Client cli(info_.value("control_base", "http://127.0.0.1:" + std::to_string(controlPort())));
    cli.set_read_timeout(60, 0);
    httplib::Result r = method == "GET"      ? cli.Get(path.c_str())
                        : method == "DELETE" ? cli.Delete(path.c_str())
                                             : cli.Post(path.c_str(), body, "application/json");
    if (!r) return nullptr;
    return parseJson(r->body).value_or(Json(nullptr));
  }
  Json control(const std::string& path, const Json& body) {
    return call("POST", path, dumpJson(body, -1, false));
  }
  // Requests the API port received, oldest first.
  Json requests() { return call("GET", "/control/requests"); }
  void clearRequests() { call("DELETE", "/control/requests"); }

 private:
  pid_t pid_ = -1;
  Json info_ = Json::object();
};

}  // namespace velmo::testing
