// Relay-host configurations shared by the wg-quick, Linux apply and relay
// host tests. Keys are real X25519 keys made for these tests.
#pragma once

#include <string>

#include "site/config.h"

namespace relaysamples {

inline constexpr const char* kRelayPriv = "wNGRxdfW0xTfO0GdUwQf7TGdJPeo4NTigpG3Dq04Llg=";
inline constexpr const char* kPubA = "KdfbOkx7mQ+0p9+RUSByUgTduWC9iWKRAtMTDRVwvyU=";
inline constexpr const char* kPubB = "IuQc7Ypfyc+FcUZz+Nows48dJTuqDaIwRzQyRLxDiGQ=";
inline constexpr const char* kPubC = "YAxpexdcdpVvprz+2SsV/skYBHqzBelKq40JAZCWq3U=";

inline site::Peer Peer(std::string name, std::string pub, std::string endpoint, std::string vnet,
                        int32_t keepalive = 0) {
  site::Peer p;
  p.Name = std::move(name);
  p.PublicKey = std::move(pub);
  p.Endpoint = std::move(endpoint);
  p.VirtualNet = std::move(vnet);
  p.Keepalive = keepalive;
  return p;
}

inline site::Forward Forward(std::string from, std::string to, std::vector<int32_t> ports) {
  site::Forward f;
  f.From = std::move(from);
  f.To = std::move(to);
  f.Ports = std::move(ports);
  return f;
}

// A relay with three sites listed out of name order, keys with stray white
// space, a site's own keepalive, strict mode and port-limited forwards.
inline site::Config Relay() {
  site::Config c;
  c.Role = "relay";
  c.IfName = "wg0";
  c.ListenPort = 51820;
  c.Address = "10.66.9.1/24";
  c.MTU = 1420;
  c.PrivateKey = std::string(kRelayPriv) + "\n";
  c.Peers = {Peer("site-c", std::string(" ") + kPubC, "[2001:db8::7]:051820", "10.66.3.0/24", 10),
             Peer("site-b", std::string(kPubB) + " \r\n", "203.0.113.9:51820", "10.66.2.0/24"),
             Peer("site-a", kPubA, "", "10.66.1.0/24", -1)};
  c.Relay.Strict = true;
  c.Relay.Forwards = {Forward("site-a", "site-b", {443, 80, 443}),
                      Forward("10.66.3.0/24", "10.66.1.9", {}),
                      Forward("site-b", "site-c", {53})};
  return c;
}

// The same relay without forwards and strict mode.
inline site::Config OpenRelay() {
  site::Config c = Relay();
  c.Relay = {};
  return c;
}

}  // namespace relaysamples
