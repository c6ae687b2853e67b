// The JSON form of the configuration records: keys, order and omit-if-empty
// marks of the local file, the cloud plan's "config" and the cache. Include
// this to read or write any of them with json::Unmarshal / json::Marshal, or
// to use them inside records of your own (std::optional<site::Config>).
#pragma once

#include <tuple>

#include "json/json.h"
#include "site/config.h"

namespace json {

template <>
struct Record<site::Peer> {
  // ShortName in json.cpp reduces a name such as this one to the part after its last dot, here
  // Peer.
  static constexpr std::string_view goName = "sdwan.Peer";
  // Keys in the order listed; endpoint and keepalive are left out when empty, so a keepalive of 0
  // and an absent one read back alike, while name, public_key, lan_net and virtual_net are written
  // even when empty.
  static constexpr auto fields = std::make_tuple(
      Field("name", &site::Peer::Name),                                 //
      Field("public_key", &site::Peer::PublicKey),                      //
      Field("endpoint", &site::Peer::Endpoint, {.omitEmpty = true}),    //
      Field("lan_net", &site::Peer::LANNet),                            //
      Field("virtual_net", &site::Peer::VirtualNet),                    //
      Field("keepalive", &site::Peer::Keepalive, {.omitEmpty = true}));
};

template <>
struct Record<site::Broadcast> {
  static constexpr std::string_view goName = "sdwan.Broadcast";
  // enable is always written; an empty port list is dropped whether it was read from [] or from
  // null, so its List mark does not decide how it is written.
  static constexpr auto fields = std::make_tuple(
      Field("enable", &site::Broadcast::Enable),                          //
      Field("ports", &site::Broadcast::Ports, {.omitEmpty = true}),       //
      Field("extra_ports", &site::Broadcast::ExtraPorts, {.omitEmpty = true}));
};

template <>
struct Record<site::Transit> {
  static constexpr std::string_view goName = "sdwan.Transit";
  // Only enable is always written; probe settings of 0 stand for their defaults (kDefaultProbeMS
  // and the others) and are dropped, so a setting left unset stays unset after a write and a read.
  static constexpr auto fields = std::make_tuple(  //
      Field("enable", &site::Transit::Enable),   //
      Field("via", &site::Transit::Via, {.omitEmpty = true}),                    //
      Field("standby", &site::Transit::Standby, {.omitEmpty = true}),            //
      Field("probe_ms", &site::Transit::ProbeMS, {.omitEmpty = true}),           //
      Field("probe_misses", &site::Transit::ProbeMisses, {.omitEmpty = true}),   //
      Field("holddown_sec", &site::Transit::HolddownSec, {.omitEmpty = true}));
};

template <>
struct Record<site::Forward> {
  static constexpr std::string_view goName = "sdwan.Forward";
  // from and to are always written; an empty ports list is dropped.
  static constexpr auto fields = std::make_tuple(  //
      Field("from", &site::Forward::From),       //
      Field("to", &site::Forward::To),           //
      Field("ports", &site::Forward::Ports, {.omitEmpty = true}));
};

template <>
struct Record<site::RelayGroup> {
  static constexpr std::string_view goName = "sdwan.RelayGroup";
  // nets is written even when empty, as [] or null according to its List mark; a group without a
  // name drops its name key.
  static constexpr auto fields = std::make_tuple(                      //
      Field("name", &site::RelayGroup::Name, {.omitEmpty = true}),   //
      Field("nets", &site::RelayGroup::Nets));
};

template <>
struct Record<site::RelayConfig> {
  static constexpr std::string_view goName = "sdwan.RelayConfig";
  // Every key may be dropped: no forwards, not strict, no groups, not compact.
  static constexpr auto fields = std::make_tuple(                              //
      Field("forwards", &site::RelayConfig::Forwards, {.omitEmpty = true}),  //
      Field("strict", &site::RelayConfig::Strict, {.omitEmpty = true}),      //
      Field("groups", &site::RelayConfig::Groups, {.omitEmpty = true}),      //
      Field("compact", &site::RelayConfig::Compact, {.omitEmpty = true}));
};

template <>
struct Record<site::Config> {
  static constexpr std::string_view goName = "sdwan.Config";
  // The goType option gives role the type name sdwan.Role in place of that of a plain string;
  // peers is never dropped, so its List writes back the [] or null it was read with, and broadcast
  // is always written as an object.
  static constexpr auto fields = std::make_tuple(
      Field("role", &site::Config::Role, {.goType = "sdwan.Role"}),                   //
      Field("if_name", &site::Config::IfName),                                        //
      Field("firewall_backend", &site::Config::FirewallBackend, {.omitEmpty = true}), //
      Field("lan_if", &site::Config::LanIf, {.omitEmpty = true}),                     //
      Field("listen_port", &site::Config::ListenPort),                                //
      Field("address", &site::Config::Address),                                       //
      Field("private_key", &site::Config::PrivateKey),                                //
      Field("local_lan_net", &site::Config::LocalLANNet, {.omitEmpty = true}),        //
      Field("hub_public_key", &site::Config::HubPublicKey, {.omitEmpty = true}),      //
      Field("hub_endpoint", &site::Config::HubEndpoint, {.omitEmpty = true}),         //
      Field("mtu", &site::Config::MTU, {.omitEmpty = true}),                          //
      Field("peers", &site::Config::Peers),                                           //
      Field("broadcast", &site::Config::Broadcast),                                   //
      Field("transit", &site::Config::Transit, {.omitEmpty = true}),                  //
      Field("relay", &site::Config::Relay, {.omitEmpty = true}));
};

template <>
struct Record<site::LocalConfig> {
  static constexpr std::string_view goName = "sdwan.LocalConfig";
  // watch_sec, stale_sec and health_file are always written: an absent key leaves the member at
  // its initializer, so a dropped watch_sec of 0 would read back as kDefaultWatchSec (10) and turn
  // the watch task on again. Embed places the keys of Cfg at the top level of the same object,
  // after the local keys.
  static constexpr auto fields = std::make_tuple(
      Field("source", &site::LocalConfig::Source, {.omitEmpty = true}),               //
      Field("vigild_config", &site::LocalConfig::VigildConfig, {.omitEmpty = true}),  //
      Field("poll_sec", &site::LocalConfig::PollSec, {.omitEmpty = true}),            //
      Field("confirm_sec", &site::LocalConfig::ConfirmSec, {.omitEmpty = true}),      //
      Field("key_file", &site::LocalConfig::KeyFile, {.omitEmpty = true}),            //
      Field("state_dir", &site::LocalConfig::StateDir, {.omitEmpty = true}),          //
      Field("server", &site::LocalConfig::Server, {.omitEmpty = true}),               //
      Field("token", &site::LocalConfig::Token, {.omitEmpty = true}),                 //
      Field("watch_sec", &site::LocalConfig::WatchSec),                               //
      Field("stale_sec", &site::LocalConfig::StaleSec),                               //
      Field("health_file", &site::LocalConfig::HealthFile),                           //
      Field("metrics_file", &site::LocalConfig::MetricsFile, {.omitEmpty = true}),    //
      Embed("Config", &site::LocalConfig::Cfg));
};

template <>
struct Record<site::VigildCred> {
  static constexpr std::string_view goName = "sdwan.vigildCred";
  // Both keys are always written, empty or not.
  static constexpr auto fields = std::make_tuple(  //
      Field("server", &site::VigildCred::Server),  //
      Field("token", &site::VigildCred::Token));
};

}  // namespace json
