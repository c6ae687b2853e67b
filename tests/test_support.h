// What many tests need: temporary directories, reading and writing whole
// files, running a shell command for its output, and a /tmp of their own in a
// mount namespace that still shows the checkout and the build directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace testtools {

enum class Stderr { Merged, Apart };

struct RunResult {
  int status = -1;  // exit status, or -1 when the command did not end normally
  std::string out;  // standard output, with standard error when merged
};

// Runs cmd with /bin/sh. Standard error goes into out by default; Apart leaves
// it where the command sends it.
inline RunResult Run(const std::string& cmd, Stderr err = Stderr::Merged) {
  RunResult r;
  FILE* f = popen((err == Stderr::Merged ? cmd + " 2>&1" : cmd).c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool IsRoot() { return geteuid() == 0; }

// The agent binary the tests run: $VA_DUVOV as for the lab (a cross build's
// runs name a wrapper that starts it under qemu-user), else the build's own.
inline std::string AgentBinary() {
  const char* env = getenv("VA_DUVOV");
  return env && *env ? env : std::string(VA_BINARY_DIR) + "/va-duvov";
}

// A fresh directory under base (the system's temporary directory unless
// given), removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "va-test-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes the file name in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    WriteFile(File(name), text);
    return File(name);
  }

 private:
  std::string path_;
};

// Runs fn, which writes to the path fifo where a FIFO was planted, on a thread
// of its own. True when fn returned within limit; otherwise the FIFO is opened
// for reading, which releases the blocked writer, and the result is false.
inline bool ReturnsDespiteFifo(const std::function<void()>& fn, const std::string& fifo,
                               std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    *done = true;
  });
  auto end = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool returned = *done;
  for (int i = 0; i < 100 && !*done; ++i) {
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fd >= 0) close(fd);
  }
  // A writer blocked on something else is left behind rather than hanging the tests.
  if (*done) {
    t.join();
  } else {
    t.detach();
  }
  return returned;
}

struct ChildResult {
  bool ended = false;  // false: fork failed, or the child was killed at the limit
  int status = 0;      // the wait status when it ended
};

// Runs body in a forked child that exits with body's result, and waits at
// most limit for it; a child still running then is killed.
inline ChildResult RunInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  ChildResult r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) _exit(body());
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t got = waitpid(pid, &r.status, WNOHANG);
    if (got == pid) {
      r.ended = true;
      return r;
    }
    if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// Forks a child that runs body until it returns or is killed after delay.
// Returns the wait status, or -1 when fork failed.
inline int RunAndKill(const std::function<void()>& body, std::chrono::microseconds delay) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    _exit(0);
  }
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A shell command that gives the mount namespace it runs in (a private one,
// as root) a /tmp of its own: a fresh tmpfs, or a bind mount of the directory
// from. The checkout and the build directory stay visible at their paths even
// when they lie under /tmp.
inline std::string PrivateTmp(const std::string& from = "") {
  return "/bin/sh '" VA_SOURCE_DIR "/tests/private_tmp.sh' " + (from.empty() ? "" : "--from '" + from + "' ") +
         "'" VA_SOURCE_DIR "' '" VA_BINARY_DIR "'";
}

}  // namespace testtools
