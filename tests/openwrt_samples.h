// Sample site configurations shared by the OpenWrt script tests.
#pragma once

#include <string>

#include "site/config.h"

namespace samples {

// Every config from Base carries this same private key text.
inline constexpr const char* kPriv = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIHByaXYga2V5IQ==";

// 44 characters: 43 copies of c followed by =.
inline std::string Key(char c) { return std::string(43, c) + "="; }

inline site::Peer MakePeer(std::string name, std::string endpoint, std::string vnet, std::string lan = "",
                            int32_t keepalive = 0) {
  site::Peer p;
  p.Name = std::move(name);
  // The key letter is 'A' plus (last byte of the name + name length) mod 26; for hub, (98 + 3) %
  // 26 = 23 gives X, and an empty name gives A. Names with the same last byte and length share a
  // key.
  p.PublicKey = Key(static_cast<char>('A' + (static_cast<unsigned char>(p.Name.empty() ? 0 : p.Name.back()) + p.Name.size()) % 26));
  p.Endpoint = std::move(endpoint);
  p.VirtualNet = std::move(vnet);
  p.LANNet = std::move(lan);
  p.Keepalive = keepalive;
  return p;
}

// Sets wg0, port 51820 and MTU 1420; peers, transit, broadcast and relay settings are left at
// their defaults.
inline site::Config Base(std::string role, std::string address, std::string lan) {
  site::Config c;
  c.Role = std::move(role);
  c.IfName = "wg0";
  c.ListenPort = 51820;
  c.MTU = 1420;
  c.Address = std::move(address);
  c.PrivateKey = kPriv;
  c.LocalLANNet = std::move(lan);
  return c;
}

// A branch behind a hub, with a second site reachable directly or through the hub.
inline site::Config Branch(bool transit) {
  site::Config c = Base("branch", "10.66.3.1/24", "192.168.50.0/24");
  c.Peers = {MakePeer("hub", "198.51.100.7:51820", "10.66.0.0/24", "192.168.10.0/24"),
             MakePeer("branch-b", "203.0.113.9:51820", "10.66.4.0/24")};
  c.Transit.Enable = transit;
  c.Broadcast.Enable = true;
  // 5353 appears in both Ports and ExtraPorts.
  c.Broadcast.Ports = {37020, 37810, 3702, 5353, 8000};
  c.Broadcast.ExtraPorts = {1900, 5353};
  return c;
}

inline site::Config Hub(std::string backend) {
  site::Config c = Base("hub", "10.66.0.1/24", "192.168.10.0/24");
  c.FirewallBackend = std::move(backend);
  // branch-b has no endpoint and keepalive 15, and cam-site has a LAN but no virtual net.
  c.Peers = {MakePeer("branch-b", "", "10.66.4.0/24", "", 15),
             MakePeer("branch-a", "[2001:db8::5]:51821", "10.66.3.0/24", "192.168.50.0/24"),
             MakePeer("cam-site", "", "", "192.168.77.0/24")};
  return c;
}

// An OpenWrt relay in strict mode with port-limited forwards.
inline site::Config Relay() {
  site::Config c = Base("relay", "10.66.100.1/24", "");
  c.Peers = {MakePeer("C", "", "10.66.3.0/24"), MakePeer("A", "", "10.66.1.0/24"),
             MakePeer("B", "", "10.66.2.0/24"), MakePeer("D-nonet", "", "")};
  // Forward ab names a peer as source and an address as target, with port 443 listed twice; ca
  // runs the other way, from a prefix that has host bits set.
  site::Forward ab;
  ab.From = "A";
  ab.To = "10.66.2.9";
  ab.Ports = {443, 80, 443};
  site::Forward ca;
  ca.From = "10.66.3.7/24";
  ca.To = "A";
  c.Relay.Forwards = {ab, ca};
  c.Relay.Strict = true;
  return c;
}

}  // namespace samples
