// The built program as a user meets it: exit statuses, usage, keys, -check
// scripts, and an orderly stop on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/script.h"
#include "base/process.h"
#include "site/config.h"
#include "target/target.h"
#include "script_tools.h"

// The child's environment is copied from this one, leaving out PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testtools::ReadFile;
using namespace std::chrono_literals;

// The examples and golden files are read from the source tree, while scratch files go in the build
// tree.
const std::string kBinary = testtools::AgentBinary();
const std::string kExamples = std::string(VA_SOURCE_DIR) + "/examples";
const std::string kGolden = std::string(VA_SOURCE_DIR) + "/tests/golden";

// Scratch directories in the build directory, which the agent still sees when
// it runs with a /tmp of its own.
struct TempDir : testtools::TempDir {
  TempDir() : testtools::TempDir(VA_BINARY_DIR) {}
};

// The stream is a temporary, so the file is closed and complete when the statement ends.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

void writeExecutable(const fs::path& p, const std::string& text) {
  writeFile(p, text);
  // Owner read, write and execute only, which is what running the script needs.
  fs::permissions(p, fs::perms::owner_all);
}

// A running agent with standard output and standard error in files.
class Agent {
 public:
  // A prefix runs a wrapper (unshare and the like) with the agent and its args after it. PATH is
  // always dropped and set again only when path is given, so without one the child has no PATH.
  Agent(const std::vector<std::string>& args, const std::optional<std::string>& path,
        const std::vector<std::string>& prefix = {}) {
    outPath_ = dir_.File("stdout");
    errPath_ = dir_.File("stderr");
    std::vector<std::string> argv = prefix;
    argv.push_back(kBinary);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    }
    if (path) env.push_back("PATH=" + *path);
    std::vector<char*> av;
    // The char pointers point into argv and env, which outlive posix_spawn.
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null so the agent never waits on a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, so av[0] (the first prefix entry or kBinary) must be a
    // full path, which LookPath supplies.
    int rc = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // With pid_ -1, Wait returns -1 at once and the destructor kills nothing.
    if (rc != 0) pid_ = -1;
  }
  // An agent still running after a failed assertion is killed and reaped, so none outlives its
  // test.
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the process has not ended within limit
  // (it is killed then) or died by a signal.
  int Wait(std::chrono::milliseconds limit = 20s) {
    // Polls every 5ms without blocking, so the limit can be enforced with SIGKILL.
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int ws = 0;
      pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }
  // The log messages without their "va-duvov: date time " prefix.
  std::vector<std::string> logs() const {
    std::vector<std::string> msgs;
    std::istringstream in(err());
    std::string line;
    // A line without the prefix continues the previous message and is joined with a newline;
    // before any message it is kept as UNPREFIXED so a comparison shows it.
    const std::regex prefix(R"(^va-duvov: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, prefix)) {
        msgs.push_back(m.suffix());
      } else if (!msgs.empty()) {
        msgs.back() += "\n" + line;
      } else {
        msgs.push_back("UNPREFIXED: " + line);
      }
    }
    return msgs;
  }

 private:
  TempDir dir_;
  fs::path outPath_;
  fs::path errPath_;
  pid_t pid_ = -1;
};

struct Ran {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> logs;
};

Ran run(const std::vector<std::string>& args, const std::optional<std::string>& path = std::nullopt) {
  Agent a(args, path);
  int st = a.Wait();
  return {st, a.out(), a.err(), a.logs()};
}

// The exact help text: flags in alphabetical order, each with its help and any default; a change
// to any flag's text or default must be made here too.
std::string usage() {
  return "Usage of " + kBinary +
         ":\n"
         "  -backend string\n"
         "    \t应用后端：auto/openwrt/linux（auto 按有没有 uci 判断） (default \"auto\")\n"
         "  -c string\n"
         "    \t配置文件路径 (default \"/etc/va-duvov.json\")\n"
         "  -check\n"
         "    \t只打印生成的脚本，不改系统\n"
         "  -keygen\n"
         "    \t生成一对 WireGuard 密钥后退出\n"
         "  -lan-if string\n"
         "    \tLAN 接口（默认取配置，其次 br-lan）\n"
         "  -no-relay\n"
         "    \t不启动广播代理\n"
         "  -once\n"
         "    \t只跑一轮（cloud 模式下拉一次就退出）\n"
         "  -source string\n"
         "    \t覆盖配置里的 source：file/cloud\n"
         "  -status string\n"
         "    \t状态文件路径 (default \"/tmp/va-duvov.status\")\n";
}

// Help flags (-h, -help, --h) exit 0 with the usage on standard error, even before an unknown
// flag; parse errors exit 2 with the reason and then the usage. Standard output stays empty in
// every case.
TEST(CliTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage()},
      {{"-help", "-nonsense"}, 0, usage()},
      {{"--h"}, 0, usage()},
      {{"-nonsense"}, 2, "flag provided but not defined: -nonsense\n" + usage()},
      {{"-check", "-c"}, 2, "flag needs an argument: -c\n" + usage()},
      {{"-check=maybe"}, 2, "invalid boolean value \"maybe\" for -check: parse error\n" + usage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A missing file is never an error; a broken or invalid file fails only with -check (status 1),
// and a bad -lan-if exits 2 like a flag error. Each case logs exactly one message and prints
// nothing.
TEST(CliTest, ConfigFileProblems) {
  TempDir dir;
  const std::string missing = dir.File("missing.json");
  const std::string broken = dir.File("broken.json");
  const std::string invalid = dir.File("invalid.json");
  writeFile(broken, "{\"role\": ");
  writeFile(invalid, "{\"address\": \"10.66.1.1/24\"}");
  const std::string missingLog =
      "读取 " + missing + " 失败：open " + missing + ": no such file or directory";
  const std::string brokenLog = "解析 " + broken + " 失败：unexpected end of JSON input";
  const std::string invalidLog = "role 必须是 branch/hub/relay，现在是 \"\"";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log;
  } cases[] = {
      {{"-c", missing}, 0, missingLog},
      {{"-c", missing, "-check"}, 0, missingLog},
      {{"-c", broken}, 0, brokenLog},
      {{"-c", broken, "-check"}, 1, brokenLog},
      {{"-c", invalid, "-once"}, 0, invalidLog},
      {{"-check", "-c", invalid}, 1, invalidLog},
      // The flag goes into the scripts as the file's lan_if does, under the same rules.
      {{"-check", "-c", missing, "-lan-if", "br-lan;id"}, 2,
       "-lan-if 参数不合法：lan_if \"br-lan;id\" 只能由字母、数字、_、- 和 . 组成"},
      {{"-check", "-c", dir.path()}, 1,
       "读取 " + dir.path() + " 失败：read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    // The arguments joined with spaces name the case in failure output.
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.logs, std::vector<std::string>{c.log});
    EXPECT_EQ(r.out, "");
  }
}

// -keygen wins over -check, a missing or broken config and an unknown backend: status 0, nothing
// on standard error, and two 44-character base64 keys on standard output.
TEST(CliTest, Keygen) {
  TempDir dir;
  writeFile(dir.File("broken.json"), "{");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-keygen"},
           {"-c", dir.File("missing.json"), "-keygen", "-check"},
           {"-check", "-keygen=true", "-c", dir.File("broken.json"), "-backend", "x"}}) {
    SCOPED_TRACE(args.size());
    Ran r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    const std::regex form(
        "private_key = ([A-Za-z0-9+/]{43}=)\npublic_key  = ([A-Za-z0-9+/]{43}=)\n\n"
        "私钥只留在本机（/etc/va-duvov/key，权限 600）；公钥填到后台的站点配置里。\n");
    ASSERT_TRUE(std::regex_match(r.out, m, form)) << r.out;
    // When wg is installed, the public key it derives from the printed private key must equal the
    // printed public key.
    if (base::LookPath("wg")) {
      writeFile(dir.File("priv"), m[1].str() + "\n");
      auto pub = base::Run({"/bin/sh", "-c", "wg pubkey < '" + dir.File("priv") + "'"});
      EXPECT_EQ(pub.output, m[2].str() + "\n");
    }
  }
}

// A directory with a stand-in `uci` that reports the LAN address and logs
// its calls, and nothing else.
struct UciPath {
  TempDir dir;
  UciPath() {
    writeExecutable(dir.File("uci"),
                    "#!/bin/sh\n"
                    "echo \"$*\" >>'" + dir.File("uci.log") + "'\n"
                    "[ \"$*\" = '-q get network.lan.ipaddr' ] || exit 1\n"
                    "echo 192.168.10.1\n");
    // The apply script checks its runtime directory with these before its first uci call.
    for (const char* tool : {"find", "mkdir"}) {
      // PATH holds only this directory, so these tools are linked in or the script could not find
      // them; a tool missing on this machine is left out.
      if (auto real = base::LookPath(tool)) fs::create_symlink(*real, dir.File(tool));
    }
  }
  std::string path() const { return dir.path(); }
  // The log file exists only after a first uci call.
  std::string calls() const { return ReadFile(dir.File("uci.log")); }
};

// The script the agent should print for an example, built in this process.
std::string expectedScript(const std::string& file, const std::string& backend,
                           const std::string& lanIP) {
  // Builds the expected script in this process with the same library calls the agent uses; lanIfOf
  // with an empty flag mirrors running without -lan-if.
  site::LoadResult l = site::LoadLocal(file);
  EXPECT_FALSE(l.err.has_value());
  agent::AgentOptions opts;
  opts.Backend = backend;
  opts.Target = target::MakeTarget(*target::ParseBackend(backend), l.local.Cfg.FirewallBackend);
  auto script = agent::buildScript(l.local.Cfg, opts, agent::lanIfOf("", l.local.Cfg.LanIf), lanIP);
  EXPECT_TRUE(script.has_value());
  return script.value_or("");
}

TEST(CliTest, CheckPrintsTheScript) {
  // With VA_UPDATE_GOLDEN set, each golden file is rewritten from the output just before it is
  // compared.
  const bool update = getenv("VA_UPDATE_GOLDEN") != nullptr;
  for (std::string role : {"hub", "branch", "relay"}) {
    for (std::string backend : {"openwrt", "linux"}) {
      SCOPED_TRACE(role + " " + backend);
      UciPath uci;
      TempDir dir;
      const std::string file = kExamples + "/" + role + ".json";
      const fs::path status = dir.File("status");
      Ran r = run({"-check", "-c", file, "-backend", backend, "-status", status.string()},
                  uci.path());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expectedScript(file, backend, "192.168.10.1"));
      const fs::path golden = fs::path(kGolden) / ("cli_" + role + "_" + backend + ".sh");
      if (update) writeFile(golden, r.out);
      EXPECT_EQ(r.out, ReadFile(golden));
      // Nothing but the LAN address query ran, and no status was written.
      EXPECT_EQ(uci.calls(), "-q get network.lan.ipaddr\n");
      // -check must not write the status file.
      EXPECT_FALSE(fs::exists(status));
    }
  }
}

// auto or an empty backend picks openwrt when uci is on PATH and linux when it is not; names are
// case-sensitive, so AUTO fails with status 1 and no script. The LAN address is known only when
// uci answers.
TEST(CliTest, BackendChoice) {
  UciPath uci;
  TempDir empty;
  const std::string hub = kExamples + "/hub.json";
  struct Case {
    std::string backend;
    std::string path;
    int status;
    std::string script;  // backend whose script is expected, or empty
    std::vector<std::string> logs;
  } cases[] = {
      {"auto", uci.path(), 0, "openwrt", {}},
      {"", uci.path(), 0, "openwrt", {}},
      {"auto", empty.path(), 0, "linux", {}},
      {"", empty.path(), 0, "linux", {}},
      {"AUTO", uci.path(), 1, "", {"未知的 backend：AUTO（只能是 auto/openwrt/linux）"}},
      {"bsd", empty.path(), 1, "", {"未知的 backend：bsd（只能是 auto/openwrt/linux）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.path);
    Ran r = run({"-check", "-c", hub, "-backend", c.backend}, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.logs, c.logs);
    const std::string lanIP = c.path == uci.path() ? "192.168.10.1" : "";
    EXPECT_EQ(r.out, c.script.empty() ? "" : expectedScript(hub, c.script, lanIP));
  }
}

TEST(CliTest, RelayWithoutPeers) {
  TempDir dir;
  const fs::path file = dir.File("relay.json");
  writeFile(file,
            R"({"role":"relay","address":"10.66.100.1/24","private_key":"aC7VZ4ZVfm3w87ibxUAer24xQuOFEedbHQw/SrV5rk0="})");
  // The scratch directory holds no uci, so the script is built with an empty LAN address.
  Ran r = run({"-check", "-c", file.string(), "-backend", "linux"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.logs, std::vector<std::string>{
                        "peers 为空：还没有站点上报公钥，先只监听不转发；站点加入后回后台「导出中转机配置」"
                        "覆盖 /etc/va-duvov.json 再 restart"});
  // Without peers the agent still prints a script and exits 0, logging one warning.
  EXPECT_EQ(r.out, expectedScript(file.string(), "linux", ""));
  EXPECT_FALSE(r.out.empty());
}

// libcurl is loaded only when the cloud is asked: with it unloadable (an empty
// file bound over it in a mount namespace), -check of a local file works as
// ever, and a cloud poll fails with the loader's reason.
TEST(CliTest, LibcurlOnlyForTheCloud) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  auto unshare = base::LookPath("unshare");
  auto mount = base::LookPath("mount");
  if (!unshare || !mount) GTEST_SKIP() << "needs unshare(1) and mount(8)";
  std::string lib;
  {
    // Each ldconfig -p line reads "name (...) => path"; the path of the first libcurl.so.4 line is
    // the file to hide.
    std::istringstream in(testtools::Run("/sbin/ldconfig -p").out);
    std::string line;
    while (lib.empty() && std::getline(in, line)) {
      auto arrow = line.find(" => ");
      if (line.find("libcurl.so.4 (") != std::string::npos && arrow != std::string::npos)
        lib = line.substr(arrow + 4);
    }
  }
  ASSERT_FALSE(lib.empty()) << "libcurl.so.4 is not installed";
  // unshare gives a private mount namespace; sh binds /dev/null over the library (passed as $0)
  // and then execs the agent, whose path and args arrive as "$@".
  const std::vector<std::string> hidden = {
      *unshare, "--mount", "/bin/sh", "-c", *mount + " --bind /dev/null \"$0\" && exec \"$@\"", lib};
  UciPath uci;
  TempDir dir;

  const std::string hub = kExamples + "/hub.json";
  Agent local({"-check", "-c", hub, "-backend", "openwrt"}, uci.path(), hidden);
  EXPECT_EQ(local.Wait(), 0) << local.err();
  EXPECT_EQ(local.out(), expectedScript(hub, "openwrt", "192.168.10.1"));

  const fs::path cloud = dir.File("cloud.json");
  // The cloud config keeps the key and state files in the scratch directory, so a poll writes
  // nothing elsewhere.
  writeFile(cloud, R"({"source":"cloud","server":"http://127.0.0.1:9","token":"t","key_file":")" +
                       dir.File("key") + R"(","state_dir":")" +
                       dir.File("state") + R"("})");
  Agent a({"-check", "-c", cloud.string()}, uci.path(), hidden);
  EXPECT_EQ(a.Wait(), 1) << a.err();
  auto logs = a.logs();
  // Two messages: the second is the pull failure; the first is not checked.
  ASSERT_EQ(logs.size(), 2u) << a.err();
  // rfind at 0 checks a prefix; the rest is the loader's own message.
  EXPECT_EQ(logs[1].rfind("拉取失败：load libcurl: " + lib + ": ", 0), 0u) << logs[1];
}

// The local mode end to end: the apply script (stopped early by a stand-in
// `uci` that refuses batches) runs, the relays and the status writer start,
// and SIGTERM stops the agent in an orderly way. It runs in fresh mount and
// network namespaces, with /tmp on a tmpfs, so nothing touches this machine.
TEST(CliTest, StopsOnSigterm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
  if (!base::LookPath("unshare")) GTEST_SKIP() << "needs unshare(1)";
  auto unshare = base::LookPath("unshare");
  auto ip = base::LookPath("ip");
  auto mount = base::LookPath("mount");
  ASSERT_TRUE(ip.has_value());
  ASSERT_TRUE(mount.has_value());
  UciPath uci;
  TempDir dir;
  const fs::path status = dir.File("status");
  const std::string setup =
      "set -e; " + testtools::PrivateTmp() + "; " + *ip + " link set lo up; " + *ip +
      " link add br-lan type veth peer name lan-peer; " + *ip +
      " addr add 192.168.10.1/24 dev br-lan; " + *ip + " link set br-lan up; " + *ip +
      " link set lan-peer up; " + *ip + " link add wg0 type veth peer name wg0-peer; " + *ip +
      " addr add 10.66.1.1/24 dev wg0; " + *ip + " link set wg0 up; " + *ip +
      " link set wg0-peer up; exec \"$@\"";
  Agent a({"-c", kExamples + "/hub.json", "-backend", "openwrt", "-status", status.string()},
          uci.path(), {*unshare, "--mount", "--net", "/bin/sh", "-c", setup, "sh"});
  ASSERT_GT(a.pid(), 0);
  // Polls up to 5s for the status file, which marks the agent as running.
  for (int i = 0; i < 500 && !fs::exists(status); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(status)) << a.err();
  // A short pause so the relays have started before the signal arrives.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(a.pid(), SIGTERM), 0);
  // The agent must exit with 0 within 2s of SIGTERM.
  EXPECT_EQ(a.Wait(2s), 0) << a.err();
  auto logs = a.logs();
  ASSERT_FALSE(logs.empty());
  // The apply script fails because uci refuses everything but the address query; the agent logs
  // this and keeps running.
  EXPECT_EQ(logs.front(), "应用配置有报错（继续运行）：exit status 1");
  // The signal is logged exactly once.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "收到退出信号"), 1);
  // The status file's last byte is the closing brace, so the file was left whole.
  EXPECT_EQ(ReadFile(status).back(), '}');
}

}  // namespace
