// The hub site the cloud-mode tests have the stand-in service hand out.
#pragma once

#include <string>

namespace cloudsamples {

inline constexpr const char* kPeerPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// A site configuration as the service hands it out.
inline std::string hubConfig(const std::string& ifName = "wg7") {
  return R"({"role":"hub","if_name":")" + ifName +
         R"(","address":"10.66.1.1/24","local_lan_net":"192.168.1.0/24",)"
         R"("peers":[{"name":"b1","public_key":")" +
         kPeerPub + R"(","virtual_net":"10.66.2.0/24"}]})";
}

// The envelope of version ver of the hub site, with its tunnel's MTU.
inline std::string hubPlan(int ver, int mtu, const std::string& ifName = "wg7") {
  std::string cfg = hubConfig(ifName);
  cfg.insert(cfg.size() - 1, R"(,"mtu":)" + std::to_string(mtu));
  return R"({"ver":)" + std::to_string(ver) + R"(,"site_name":"hq","config":)" + cfg + "}";
}

// The log line of a version of the hub site applied.
inline std::string appliedVer(int v) {
  return "配置已更新：版本 " + std::to_string(v) + "，站点 hq，角色 hub，对端 1 个";
}

}  // namespace cloudsamples
