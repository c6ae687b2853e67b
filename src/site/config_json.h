// The JSON form of the configuration records: keys, order and omit-if-empty
// marks of the local file, the cloud plan's "config" and the cache. Include
// this to read or write any of them with json::Unmarshal / json::Marshal, or
// to use them inside records of your own (std::optional<sdwan::Config>).
#pragma once

#include <tuple>

#include "json/json.h"
#include "site/config.h"

namespace json {

template <>
struct Record<sdwan::Peer> {
  static constexpr std::string_view goName = "sdwan.Peer";
  static constexpr auto fields = std::make_tuple(
      Field("name", &sdwan::Peer::Name),                                 //
      Field("public_key", &sdwan::Peer::PublicKey),                      //
      Field("endpoint", &sdwan::Peer::Endpoint, {.omitEmpty = true}),    //
      Field("lan_net", &sdwan::Peer::LANNet),                            //
      Field("virtual_net", &sdwan::Peer::VirtualNet),                    //
      Field("keepalive", &sdwan::Peer::Keepalive, {.omitEmpty = true}));
};

template <>
struct Record<sdwan::Broadcast> {
  static constexpr std::string_view goName = "sdwan.Broadcast";
  static constexpr auto fields = std::make_tuple(
      Field("enable", &sdwan::Broadcast::Enable),                          //
      Field("ports", &sdwan::Broadcast::Ports, {.omitEmpty = true}),       //
      Field("extra_ports", &sdwan::Broadcast::ExtraPorts, {.omitEmpty = true}));
};

template <>
struct Record<sdwan::Transit> {
  static constexpr std::string_view goName = "sdwan.Transit";
  static constexpr auto fields = std::make_tuple(  //
      Field("enable", &sdwan::Transit::Enable),   //
      Field("via", &sdwan::Transit::Via, {.omitEmpty = true}));
};

template <>
struct Record<sdwan::Forward> {
  static constexpr std::string_view goName = "sdwan.Forward";
  static constexpr auto fields = std::make_tuple(  //
      Field("from", &sdwan::Forward::From),       //
      Field("to", &sdwan::Forward::To),           //
      Field("ports", &sdwan::Forward::Ports, {.omitEmpty = true}));
};

template <>
struct Record<sdwan::RelayGroup> {
  static constexpr std::string_view goName = "sdwan.RelayGroup";
  static constexpr auto fields = std::make_tuple(                      //
      Field("name", &sdwan::RelayGroup::Name, {.omitEmpty = true}),   //
      Field("nets", &sdwan::RelayGroup::Nets));
};

template <>
struct Record<sdwan::RelayConfig> {
  static constexpr std::string_view goName = "sdwan.RelayConfig";
  static constexpr auto fields = std::make_tuple(                              //
      Field("forwards", &sdwan::RelayConfig::Forwards, {.omitEmpty = true}),  //
      Field("strict", &sdwan::RelayConfig::Strict, {.omitEmpty = true}),      //
      Field("groups", &sdwan::RelayConfig::Groups, {.omitEmpty = true}),      //
      Field("compact", &sdwan::RelayConfig::Compact, {.omitEmpty = true}));
};

template <>
struct Record<sdwan::Config> {
  static constexpr std::string_view goName = "sdwan.Config";
  static constexpr auto fields = std::make_tuple(
      Field("role", &sdwan::Config::Role, {.goType = "sdwan.Role"}),                   //
      Field("if_name", &sdwan::Config::IfName),                                        //
      Field("firewall_backend", &sdwan::Config::FirewallBackend, {.omitEmpty = true}), //
      Field("lan_if", &sdwan::Config::LanIf, {.omitEmpty = true}),                     //
      Field("listen_port", &sdwan::Config::ListenPort),                                //
      Field("address", &sdwan::Config::Address),                                       //
      Field("private_key", &sdwan::Config::PrivateKey),                                //
      Field("local_lan_net", &sdwan::Config::LocalLANNet, {.omitEmpty = true}),        //
      Field("hub_public_key", &sdwan::Config::HubPublicKey, {.omitEmpty = true}),      //
      Field("hub_endpoint", &sdwan::Config::HubEndpoint, {.omitEmpty = true}),         //
      Field("mtu", &sdwan::Config::MTU, {.omitEmpty = true}),                          //
      Field("peers", &sdwan::Config::Peers),                                           //
      Field("broadcast", &sdwan::Config::Broadcast),                                   //
      Field("transit", &sdwan::Config::Transit, {.omitEmpty = true}),                  //
      Field("relay", &sdwan::Config::Relay, {.omitEmpty = true}));
};

template <>
struct Record<sdwan::LocalConfig> {
  static constexpr std::string_view goName = "sdwan.LocalConfig";
  static constexpr auto fields = std::make_tuple(
      Field("source", &sdwan::LocalConfig::Source, {.omitEmpty = true}),               //
      Field("vigild_config", &sdwan::LocalConfig::VigildConfig, {.omitEmpty = true}),  //
      Field("poll_sec", &sdwan::LocalConfig::PollSec, {.omitEmpty = true}),            //
      Field("confirm_sec", &sdwan::LocalConfig::ConfirmSec, {.omitEmpty = true}),      //
      Field("key_file", &sdwan::LocalConfig::KeyFile, {.omitEmpty = true}),            //
      Field("state_dir", &sdwan::LocalConfig::StateDir, {.omitEmpty = true}),          //
      Field("server", &sdwan::LocalConfig::Server, {.omitEmpty = true}),               //
      Field("token", &sdwan::LocalConfig::Token, {.omitEmpty = true}),                 //
      Field("watch_sec", &sdwan::LocalConfig::WatchSec),                               //
      Field("stale_sec", &sdwan::LocalConfig::StaleSec),                               //
      Field("health_file", &sdwan::LocalConfig::HealthFile),                           //
      Field("metrics_file", &sdwan::LocalConfig::MetricsFile, {.omitEmpty = true}),    //
      Embed("Config", &sdwan::LocalConfig::Cfg));
};

template <>
struct Record<sdwan::vigildCred> {
  static constexpr std::string_view goName = "sdwan.vigildCred";
  static constexpr auto fields = std::make_tuple(  //
      Field("server", &sdwan::vigildCred::Server),  //
      Field("token", &sdwan::vigildCred::Token));
};

}  // namespace json
