// The uci stand-in under tests/fakes must answer the way the generated batches
// and the agent's lookups expect, or every test built on it proves nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct UciRun {
  std::string out, err;
  int status = -1;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class FakeUci : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/va_fake_uci_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "config");
    spit(dir_ / "config" / "network", kNetwork);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the stand-in with args (already shell words) and stdin text.
  UciRun uci(const std::string& args, const std::string& input = "") {
    spit(dir_ / "stdin", input);
    std::string cmd = std::string(VA_SOURCE_DIR) + "/tests/fakes/uci -c " + (dir_ / "config").string() +
                      " -P " + (dir_ / "save").string() + " " + args + " <" + (dir_ / "stdin").string() +
                      " 2>" + (dir_ / "stderr").string();
    UciRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = slurp(dir_ / "stderr");
    return r;
  }

  static constexpr const char* kNetwork =
      "\nconfig interface 'lan'\n\toption device 'br-lan'\n\toption ipaddr '192.168.1.1'\n"
      "\tlist dns '1.1.1.1'\n\tlist dns \"9.9.9.9\"\n\nconfig rule\n\toption name x\n";
  fs::path dir_;
};

TEST_F(FakeUci, SingleCommands) {
  struct Case {
    std::string args, out, err;
    int status;
  };
  const Case cases[] = {
      {"get network.lan.ipaddr", "192.168.1.1\n", "", 0},
      {"get network.lan", "interface\n", "", 0},
      {"get network.lan.dns", "1.1.1.1 9.9.9.9\n", "", 0},
      {"get network.@rule[0].name", "x\n", "", 0},
      {"get network.lan.gateway", "", "uci: Entry not found\n", 1},
      {"-q get network.lan.gateway", "", "", 1},
      {"-q get network.wg0.proto", "", "", 1},
      {"-q get nosuch.lan.ipaddr", "", "", 1},
      {"del network.wg0", "", "uci: Entry not found\n", 1},
      {"-q del network.wg0", "", "", 1},
      {"-q set network.wg0.proto=wireguard", "", "", 1},
      {"show network.lan", "network.lan=interface\nnetwork.lan.device='br-lan'\n"
                           "network.lan.ipaddr='192.168.1.1'\nnetwork.lan.dns='1.1.1.1' '9.9.9.9'\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    UciRun r = uci(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(slurp(dir_ / "config" / "network"), kNetwork) << "reads and failures change nothing";
}

TEST_F(FakeUci, BatchCarriesOnAndCommitsInUciFormat) {
  const std::string batch =
      "del network.wg0_peer0\n"
      "del network.wg0\n"
      "set network.wg0=interface\n"
      "set network.wg0.proto='wireguard'\n"
      "set network.wg0.private_key='cHJpdmF0ZQ=='\n"
      "set network.wg0.mtu='1420'\n"
      "add_list network.wg0.addresses='10.66.0.1/24'\n"
      "set network.wg0_peer0=wireguard_wg0\n"
      "set network.wg0_peer0.description='O'\\''Brien'\n"
      "add_list network.wg0_peer0.allowed_ips='10.66.1.0/24'\n"
      "add_list network.wg0_peer0.allowed_ips='10.66.2.0/24'\n"
      "set nosuch.section=type\n"
      "commit network\n";
  UciRun r = uci("-q batch", batch);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string want =
      "\nconfig interface 'lan'\n\toption device 'br-lan'\n\toption ipaddr '192.168.1.1'\n"
      "\tlist dns '1.1.1.1'\n\tlist dns '9.9.9.9'\n\nconfig rule\n\toption name 'x'\n"
      "\nconfig interface 'wg0'\n\toption proto 'wireguard'\n"
      "\toption private_key 'cHJpdmF0ZQ=='\n\toption mtu '1420'\n"
      "\tlist addresses '10.66.0.1/24'\n"
      "\nconfig wireguard_wg0 'wg0_peer0'\n\toption description 'O'\\''Brien'\n"
      "\tlist allowed_ips '10.66.1.0/24'\n\tlist allowed_ips '10.66.2.0/24'\n\n";
  EXPECT_EQ(slurp(dir_ / "config" / "network"), want);
  EXPECT_EQ(uci("get network.wg0_peer0.description").out, "O'Brien\n");

  // A second identical run replaces rather than adds: the file stays byte for byte the same.
  EXPECT_EQ(uci("-q batch", batch).status, 0);
  EXPECT_EQ(slurp(dir_ / "config" / "network"), want);
}

TEST_F(FakeUci, ChangesStayStagedUntilCommit) {
  EXPECT_EQ(uci("set network.lan.ipaddr=192.168.9.1").status, 0);
  EXPECT_EQ(uci("get network.lan.ipaddr").out, "192.168.9.1\n");
  EXPECT_EQ(slurp(dir_ / "config" / "network"), kNetwork);
  EXPECT_EQ(uci("changes network").out, "network.lan.ipaddr='192.168.9.1'\n");
  EXPECT_EQ(uci("commit network").status, 0);
  EXPECT_NE(slurp(dir_ / "config" / "network").find("option ipaddr '192.168.9.1'"), std::string::npos);
  EXPECT_EQ(uci("changes").out, "");
  EXPECT_FALSE(fs::exists(dir_ / "save" / "network"));
}

}  // namespace
