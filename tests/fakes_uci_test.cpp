// The uci stand-in under tests/fakes must answer the way the generated batches
// and the agent's lookups expect, or every test built on it proves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct UciRun {
  std::string out, err;
  int status = -1;
};

using testtools::ReadFile;
using testtools::WriteFile;

class FakeUci : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    fs::create_directories(dir_ / "config");
    WriteFile(dir_ / "config" / "network", kNetwork);
  }

  // Runs the stand-in with args (already shell words) and stdin text.
  UciRun uci(const std::string& args, const std::string& input = "") {
    WriteFile(dir_ / "stdin", input);
    std::string cmd = std::string(VA_SOURCE_DIR) + "/tests/fakes/uci -c " + (dir_ / "config").string() +
                      " -P " + (dir_ / "save").string() + " " + args + " <" + (dir_ / "stdin").string() +
                      " 2>" + (dir_ / "stderr").string();
    testtools::RunResult ran = testtools::Run(cmd, testtools::Stderr::Apart);
    return {ran.out, ReadFile(dir_ / "stderr"), ran.status};
  }

  static constexpr const char* kNetwork =
      "\nconfig interface 'lan'\n\toption device 'br-lan'\n\toption ipaddr '192.168.1.1'\n"
      "\tlist dns '1.1.1.1'\n\tlist dns \"9.9.9.9\"\n\nconfig rule\n\toption name x\n";
  testtools::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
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
  EXPECT_EQ(ReadFile(dir_ / "config" / "network"), kNetwork) << "reads and failures change nothing";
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
  EXPECT_EQ(ReadFile(dir_ / "config" / "network"), want);
  EXPECT_EQ(uci("get network.wg0_peer0.description").out, "O'Brien\n");

  // A second identical run replaces rather than adds: the file stays byte for byte the same.
  EXPECT_EQ(uci("-q batch", batch).status, 0);
  EXPECT_EQ(ReadFile(dir_ / "config" / "network"), want);
}

TEST_F(FakeUci, ChangesStayStagedUntilCommit) {
  EXPECT_EQ(uci("set network.lan.ipaddr=192.168.9.1").status, 0);
  EXPECT_EQ(uci("get network.lan.ipaddr").out, "192.168.9.1\n");
  EXPECT_EQ(ReadFile(dir_ / "config" / "network"), kNetwork);
  EXPECT_EQ(uci("changes network").out, "network.lan.ipaddr='192.168.9.1'\n");
  EXPECT_EQ(uci("commit network").status, 0);
  EXPECT_NE(ReadFile(dir_ / "config" / "network").find("option ipaddr '192.168.9.1'"), std::string::npos);
  EXPECT_EQ(uci("changes").out, "");
  EXPECT_FALSE(fs::exists(dir_ / "save" / "network"));
}

}  // namespace
