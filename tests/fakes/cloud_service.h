// Runs tests/fakes/cloud_service.py for a test: a temp sites directory, a
// free loopback port, the request log, and the mode file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../test_support.h"

// Handed to posix_spawnp so the service inherits the test's environment.
extern char** environ;

namespace testing_cloud {

// Writes to a .part file and renames it over path, so the service reading the file sees either the
// old or the whole new text, never a partial one.
inline void writeAll(const std::string& path, const std::string& text) {
  std::ofstream f(path + ".part", std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  std::filesystem::rename(path + ".part", path);
}

// One request from the service's log; headers stay as ordered name/value pairs, so repeats are
// kept.
struct Request {
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
};

class CloudService {
 public:
  // cert and key empty: plain HTTP.
  explicit CloudService(std::string cert = "", std::string key = "") {
    std::filesystem::create_directories(dir_.File("sites"));
    std::vector<std::string> args = {"python3",
                                     std::string(VA_SOURCE_DIR) + "/tests/fakes/cloud_service.py",
                                     "--sites",
                                     dir_.File("sites"),
                                     "--log",
                                     dir_.File("requests.log"),
                                     "--port-file",
                                     dir_.File("port")};
    // A certificate switches the service to TLS; without one, key is ignored.
    if (!cert.empty()) {
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to /dev/null; stderr is left to the test's.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // If spawning fails, pid_ is -1: the wait loop never runs, port_ stays 0 and ok() is false.
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Python starts in well under a second here, but on a machine busy with
    // builds and emulated test runs it has taken more than five.
    for (int i = 0; i < 1200 && pid_ > 0; ++i) {
      // Polls for the port file up to 1200 times at 25 ms, about 30 s; an empty read means the
      // service has not written it yet.
      std::string p = testtools::ReadFile(dir_.File("port"));
      if (!p.empty()) {
        port_ = std::stoi(p);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // SIGKILL and then waitpid, so the child is reaped before the temp directory goes away.
  ~CloudService() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Copying is deleted because each copy's destructor would kill and reap the same pid.
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string sites() const { return dir_.File("sites"); }
  void mode(const std::string& m) const { writeAll(dir_.File("sites/mode"), m); }
  // The body is written before the mode switch, so the service never serves raw mode without its
  // body file.
  void raw(const std::string& body, int status = 200) const {
    writeAll(dir_.File("sites/raw.body"), body);
    mode("raw " + std::to_string(status));
  }
  // The site served for a token lives in <token>.json under the sites directory.
  void site(const std::string& token, const std::string& json) const {
    writeAll(dir_.File("sites/" + token + ".json"), json);
  }
  // Rereads the whole log on each call. Lines that are not valid JSON are skipped; each header is
  // a two-element array.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::istringstream in(testtools::ReadFile(dir_.File("requests.log")));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      // A missing path or query becomes an empty string.
      Request r{j.value("path", ""), j.value("query", ""), {}};
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  testtools::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_cloud
