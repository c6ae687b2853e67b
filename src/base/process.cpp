#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/sys.h"

extern char** environ;

namespace base {

namespace {

// The names Go gives the Linux signals, so exit texts read the same. Keyed by
// the signal itself: the numbers differ by CPU (SIGUSR1 is 10 on x86 and ARM,
// 16 on MIPS, where SIGSTKFLT does not exist).
struct SignalName {
  int sig;
  std::string_view name;
};
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "stack fault"},
#endif
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

std::string signalText(int sig) {
  for (const auto& s : kSignalNames)
    if (s.sig == sig) return std::string(s.name);
  return "signal " + std::to_string(sig);
}

// 0 when path is a file we may execute, else the errno that says why not.
int findExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Adds a close for every descriptor above standard error that the program
// would inherit (those open without close-on-exec), but out. Read from
// /proc/self/fd, or, without /proc, probed up to the descriptor limit.
void closeInherited(SpawnActions& fa, int out) {
  auto inherited = [out](int fd) {
    if (fd <= STDERR_FILENO || fd == out) return false;
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
  };
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      char* end = nullptr;
      long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd > INT_MAX || fd == dirfd(dir)) continue;
      if (inherited(static_cast<int>(fd))) posix_spawn_file_actions_addclose(fa.get(), static_cast<int>(fd));
    }
    closedir(dir);
    return;
  }
  long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = STDERR_FILENO + 1; fd < limit; fd++) {
    if (inherited(fd)) posix_spawn_file_actions_addclose(fa.get(), fd);
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    int e = findExecutable(name);
    if (e == 0) return name;
    Error cause = e == EACCES || e == EISDIR ? Error::New(ErrnoText(e)) : PathError("stat", name, e);
    return Fail(Error::New("exec: " + Quote(name) + ": " + cause.Text()));
  }
  const char* env = getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Relative entries (and the empty one, meaning ".") would run whatever
    // the working directory holds.
    if (dir.empty() || dir.front() != '/') continue;
    std::string full = std::string(dir) + "/" + name;
    if (findExecutable(full) == 0) return full;
  }
  return Fail(Error::New("exec: " + Quote(name) + ": executable file not found in $PATH"));
}

std::string ExitText(int ws) {
  std::string res;
  if (WIFEXITED(ws)) {
    res = "exit status " + std::to_string(WEXITSTATUS(ws));
  } else if (WIFSIGNALED(ws)) {
    res = "signal: " + signalText(WTERMSIG(ws));
    if (WCOREDUMP(ws)) res += " (core dumped)";
  } else {
    res = "unknown wait status " + std::to_string(ws);
  }
  return res;
}

namespace {

// Starts argv[0] found at path with standard input from /dev/null, standard
// output (and, when merged, standard error) into out, and a clean signal state.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, int out,
                    bool mergeStderr, bool ownGroup) {
  SpawnActions fa;
  posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), out, STDOUT_FILENO);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(fa.get(), out, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors that someone opened without close-on-exec stay with us.
  closeInherited(fa, out);

  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own lets a timeout kill whatever the program started too.
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return Fail(Error::New("fork/exec " + path + ": " + ErrnoText(rc)));
  return pid;
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Milliseconds left until deadline for poll(2): -1 without one, at least 1 before it.
int msLeft(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads until end of file, trimming to the tail in steps so that huge outputs
// cost little memory and little copying. Stops at deadline with expired set.
std::optional<Error> readOutput(int fd, size_t keepLast, const Deadline& deadline, RunResult& res,
                                bool& expired) {
  const size_t trimAt = keepLast == 0 ? 0 : std::max<size_t>(keepLast * 2, 64 * 1024);
  std::string buf(64 * 1024, '\0');
  std::optional<Error> readErr;
  for (;;) {
    if (deadline) {
      struct pollfd p = {fd, POLLIN, 0};
      int n = poll(&p, 1, msLeft(deadline));
      if (n < 0 && errno != EINTR) {
        readErr = SyscallError("poll", errno);
        break;
      }
      if (n <= 0) {
        if (Clock::now() < *deadline) continue;
        expired = true;
        break;
      }
    }
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = SyscallError("read", errno);
      break;
    }
    if (n == 0) break;
    res.total += static_cast<size_t>(n);
    res.output.append(buf.data(), static_cast<size_t>(n));
    if (trimAt != 0 && res.output.size() > trimAt) res.output.erase(0, res.output.size() - keepLast);
  }
  if (keepLast != 0 && res.output.size() > keepLast) res.output.erase(0, res.output.size() - keepLast);
  return readErr;
}

// Waits for pid until deadline, in growing steps (a program that closed its
// output usually ends a moment later). 1: reaped; 0: the deadline came
// first; -1: waitpid failed, errno says why.
int reapBefore(pid_t pid, const Clock::time_point& deadline, int& ws) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return 1;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - Clock::now()));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  if (argv.empty()) {
    res.err = Error::New("exec: no command");
    return res;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    res.err = path.error();
    return res;
  }

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    res.err = SyscallError("pipe", errno);
    return res;
  }
  Fd rd(p[0]);
  Fd wr(p[1]);
  const bool limited = opts.timeout.count() > 0;
  Deadline deadline;
  if (limited) deadline = Clock::now() + opts.timeout;
  auto pid = spawn(*path, argv, wr.get(), opts.mergeStderr, limited);
  wr.Reset();
  if (!pid) {
    res.err = pid.error();
    return res;
  }
  bool expired = false;
  std::optional<Error> readErr = readOutput(rd.get(), opts.keepLast, deadline, res, expired);
  rd.Reset();

  int ws = 0;
  bool reaped = false;
  if (limited && !expired) {
    int r = reapBefore(*pid, *deadline, ws);
    if (r < 0) {
      res.err = SyscallError("wait", errno);
      return res;
    }
    reaped = r > 0;
    expired = r == 0;
  }
  if (expired) {
    kill(-*pid, SIGKILL);
    res.timedOut = true;
  }
  while (!reaped && waitpid(*pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      res.err = SyscallError("wait", errno);
      return res;
    }
  }
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    res.err = Error::New(ExitText(ws));
  } else if (readErr) {
    res.err = readErr;
  }
  return res;
}

}  // namespace base
