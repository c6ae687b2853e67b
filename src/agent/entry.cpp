#include "agent/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/cloud_mode.h"
#include "agent/flags.h"
#include "agent/local_mode.h"
#include "agent/options.h"
#include "agent/script.h"
#include "agent/start_settings.h"
#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sys.h"
#include "base/thread.h"
#include "site/config.h"
#include "target/script_runner.h"
#include "target/target.h"
#include "keys/keys.h"
#include "watch/cycle_requests.h"

namespace agent {

namespace {

void writeStdout(std::string_view s) {
  // Errors on standard output are of no consequence to the agent.
  (void)base::WriteAll(STDOUT_FILENO, s, "/dev/stdout");
}

void writeStderr(std::string_view s) { (void)base::WriteAll(STDERR_FILENO, s, "/dev/stderr"); }

// The signals the agent takes on a thread of its own. SIGUSR1 asks the watch
// for an early cycle, SIGHUP for a reload; both are blocked first thing, so
// that one sent while the agent starts is kept for later rather than ending
// the process.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  return set;
}

// The stop context: the handled signals are blocked in every thread (they are
// blocked before any thread starts, and threads inherit the mask), and one
// thread takes them with sigwait: SIGINT and SIGTERM cancel the context,
// SIGUSR1 becomes a cycle request, SIGHUP a reload request. Further signals
// are taken and dropped until Release.
// The waiting thread only calls sigwait, the cancel function and Request.
constexpr size_t kWaiterStack = 64 * 1024;

class StopSignals {
 public:
  StopSignals(std::shared_ptr<watch::CycleRequests> requests, std::shared_ptr<watch::CycleRequests> reloads)
      : set_(handledSignals()) {
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    auto waiter = base::StartThread(kWaiterStack, [this, cancel = cancel, requests = std::move(requests),
                                                   reloads = std::move(reloads)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (released_.load()) return;
        if (sig == SIGUSR1) {
          if (requests) requests->Request();
        } else if (sig == SIGHUP) {
          if (reloads) reloads->Request();
        } else {
          cancel();
        }
      }
    });
    if (waiter) {
      waiter_ = std::move(*waiter);
    } else {
      started_ = base::Fail(waiter.error());
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { Release(); }

  // Whether the waiting thread runs; without it no signal would stop the agent.
  const base::Status& started() const { return started_; }

  const base::Context& ctx() const { return ctx_; }

  // Ends the waiting thread; the signals stay blocked until the process ends.
  void Release() {
    if (!waiter_.Joinable()) return;
    released_.store(true);
    pthread_kill(waiter_.NativeHandle(), SIGTERM);
    waiter_.Join();
  }

 private:
  sigset_t set_;
  base::Context ctx_ = base::Context::Background();
  std::atomic<bool> released_{false};
  base::Status started_;
  base::Thread waiter_;
};

}  // namespace

std::string resolveBackend(const std::string& name) {
  if (!name.empty() && name != "auto") return name;
  return base::LookPath("uci") ? "openwrt" : "linux";
}

namespace {

// What the command line asks for, before the local file is read.
struct commandLine {
  std::string configPath;
  bool check = false;
  bool noRelay = false;
  std::string statusPath;
  std::string lanIf;
  std::string backend;
  std::string source;
  bool once = false;
  bool keygen = false;
};

// The parsed flags, or the exit status when parsing ends the program (help, error).
std::variant<commandLine, int> parseCommandLine(int argc, char** argv) {
  commandLine cl;
  FlagSet fs(argc > 0 ? argv[0] : "va-duvov");
  fs.String(&cl.configPath, "c", "/etc/va-duvov.json", "配置文件路径");
  fs.Bool(&cl.check, "check", false, "只打印生成的脚本，不改系统");
  fs.Bool(&cl.noRelay, "no-relay", false, "不启动广播代理");
  fs.String(&cl.statusPath, "status", "/tmp/va-duvov.status", "状态文件路径");
  fs.String(&cl.lanIf, "lan-if", "", "LAN 接口（默认取配置，其次 br-lan）");
  fs.String(&cl.backend, "backend", "auto", "应用后端：auto/openwrt/linux（auto 按有没有 uci 判断）");
  fs.String(&cl.source, "source", "", "覆盖配置里的 source：file/cloud");
  fs.Bool(&cl.once, "once", false, "只跑一轮（cloud 模式下拉一次就退出）");
  fs.Bool(&cl.keygen, "keygen", false, "生成一对 WireGuard 密钥后退出");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string parseOut;
  switch (fs.Parse(args, &parseOut)) {
    case FlagSet::Outcome::Ok:
      return cl;
    case FlagSet::Outcome::Help:
      writeStderr(parseOut);
      return 0;
    case FlagSet::Outcome::Error:
      writeStderr(parseOut);
      return 2;
  }
  return 2;
}

int printKeypair() {
  auto kp = keys::GenerateKeypair();
  if (!kp) base::Fatalf("生成密钥失败：%v", kp.error());
  writeStdout(base::Sprintf("private_key = %s\n", kp->priv));
  writeStdout(base::Sprintf("public_key  = %s\n", kp->pub));
  writeStdout("\n私钥只留在本机（/etc/va-duvov/key，权限 600）；公钥填到后台的站点配置里。\n");
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // A closed pipe on standard output or a socket is an error value, not death.
  signal(SIGPIPE, SIG_IGN);
  sigset_t early;
  sigemptyset(&early);
  sigaddset(&early, SIGUSR1);
  sigaddset(&early, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &early, nullptr);

  auto parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const commandLine& cl = std::get<commandLine>(parsed);
  if (cl.keygen) return printKeypair();
  if (auto st = site::CheckLanIf(cl.lanIf); !st) {
    // A bad flag ends the run as any other command line error does.
    base::Logf("-lan-if 参数不合法：%v", st.error());
    return 2;
  }

  site::LoadResult loaded = loadLocalFile(cl.configPath, cl.source);
  if (loaded.err) {
    base::Logf("%v", *loaded.err);
    if (base::NotExist(cl.configPath)) return 0;
    return cl.check ? 1 : 0;
  }
  site::LocalConfig local = std::move(loaded.local);
  const std::string backend = resolveBackend(cl.backend);

  auto requests = watch::CycleRequests::Make();
  if (!requests) base::Logf("接口事件触发的检查不可用：%v", requests.error());
  auto reloads = watch::CycleRequests::Make();
  if (!reloads) base::Logf("重新加载不可用：%v", reloads.error());

  AgentOptions opts{
      .ConfigPath = cl.configPath,
      .Check = cl.check,
      .NoRelay = cl.noRelay,
      .StatusPath = cl.statusPath,
      .LanIf = cl.lanIf,
      .Backend = backend,
      .Target = target::MakeTarget(target::ParseBackend(backend).value_or(target::Backend::OpenWrt),
                                   local.Cfg.FirewallBackend),
      .Source = local.Source,
      .SourceFlag = cl.source,
      .Once = cl.once,
      .CycleRequests = requests ? *requests : nullptr,
      .Reloads = reloads ? *reloads : nullptr,
  };

  StopSignals stop(opts.CycleRequests, opts.Reloads);
  if (!stop.started()) {
    base::Logf("%v", stop.started().error());
    return 1;
  }
  auto runner = std::make_shared<target::SystemScriptRunner>();
  if (local.Source == "cloud") {
    runCloud(stop.ctx(), std::move(local), std::move(opts), runner);
  } else {
    runLocal(stop.ctx(), std::move(local), std::move(opts), runner);
  }
  stop.Release();
  return 0;
}

}  // namespace agent
