/*
 * Renders one Health snapshot two ways: as a JSON object with the agent version, run state,
 * counters and one object per peer and failover group, and as Prometheus text exposition with HELP
 * and TYPE lines ahead of each metric family's samples. Both walk the peers and groups in the same
 * order, and the failover parts appear only when there are groups.
 */
#include "watch/health_file.h"

#include "base/format.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "json/json.h"

namespace watch {

namespace {

json::Value str(std::string s) { return json::Value::String(std::move(s)); }

json::Value allowedList(std::string_view ips) {
  json::Value a = json::Value::Array();
  while (!ips.empty()) {
    size_t comma = ips.find(',');
    std::string_view one = ips.substr(0, comma);
    if (!one.empty()) a.Append(str(std::string(one)));
    if (comma == std::string_view::npos) break;
    ips.remove_prefix(comma + 1);
  }
  return a;
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      // An unescaped line feed would end the sample early and break the one-sample-per-line
      // format.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // Called once per family, so its HELP and TYPE lines come once, before all of that family's
  // samples.
  out += base::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

std::string HealthJSON(const Health& h) {
  json::Value j = json::Value::Object();
  j.Add("version", str(std::string(base::agentVersion)));
  j.Add("role", str(h.role));
  j.Add("if_name", str(h.ifName));
  j.Add("config_version", json::Value::Int(h.run.configVersion));
  j.Add("applied_at", str(h.run.appliedAt));
  j.Add("apply_error", str(h.run.applyError));
  j.Add("probation_version", json::Value::Int(h.run.probationVersion));
  j.Add("probation_deadline", str(h.run.probationDeadline));
  j.Add("last_rollback", str(h.run.lastRollback));
  j.Add("repairs", json::Value::Uint(h.repairs));
  j.Add("reresolves", json::Value::Uint(h.reresolves));
  // The snapshot time is held as seconds since the epoch and written as RFC 3339 text.
  j.Add("ts", str(base::RFC3339(static_cast<std::time_t>(h.ts))));
  j.Add("watch_sec", json::Value::Int(h.watchSec));
  j.Add("stale_sec", json::Value::Int(h.staleSec));
  json::Value peers = json::Value::Array();
  for (const PeerHealth& p : h.peers) {
    json::Value o = json::Value::Object();
    o.Add("name", str(p.name));
    o.Add("public_key", str(p.publicKey));
    o.Add("state", str(std::string(StateName(p.state))));
    o.Add("endpoint", str(p.endpoint));
    o.Add("configured_endpoint", str(p.configuredEndpoint));
    // A zero handshake time means none yet and becomes an empty string rather than the epoch date.
    o.Add("latest_handshake",
          str(p.latestHandshake == 0 ? "" : base::RFC3339(static_cast<std::time_t>(p.latestHandshake))));
    o.Add("handshake_age_s", json::Value::Int(p.handshakeAgeS));
    o.Add("rx_bytes", json::Value::Uint(p.rx));
    o.Add("tx_bytes", json::Value::Uint(p.tx));
    o.Add("allowed_ips", allowedList(p.allowedIPs));
    peers.Append(std::move(o));
  }
  j.Add("peers", std::move(peers));
  // With no groups the failover key is left out entirely, not written as an empty array.
  if (!h.failover.empty()) {
    json::Value groups = json::Value::Array();
    for (const FailoverHealth& f : h.failover) {
      json::Value o = json::Value::Object();
      o.Add("group", str(f.group));
      o.Add("preferred", str(f.group));
      o.Add("active", str(f.active));
      json::Value hubs = json::Value::Array();
      for (const std::string& name : f.hubs) hubs.Append(str(name));
      o.Add("hubs", std::move(hubs));
      o.Add("switches", json::Value::Uint(f.switches));
      o.Add("last_switch", str(f.lastSwitch == 0 ? "" : base::RFC3339(static_cast<std::time_t>(f.lastSwitch))));
      o.Add("last_reason", str(f.lastReason));
      groups.Append(std::move(o));
    }
    j.Add("failover", std::move(groups));
  }
  return json::Marshal(j);
}

std::string HealthMetrics(const Health& h) {
  std::string out;
  family(out, "va_duvov_peer_up", "gauge", "1 when the peer is up, else 0.");
  for (const PeerHealth& p : h.peers)
    out += base::Sprintf("va_duvov_peer_up{peer=\"%s\"} %d\n", label(p.name), p.state == PeerState::Up ? 1 : 0);
  // Only the peer's current state gets a sample, with value 1; the other states get no line at
  // all.
  family(out, "va_duvov_peer_state", "gauge", "1 for the state the peer is in.");
  for (const PeerHealth& p : h.peers)
    out += base::Sprintf("va_duvov_peer_state{peer=\"%s\",state=\"%s\"} 1\n", label(p.name), StateName(p.state));
  family(out, "va_duvov_peer_handshake_age_seconds", "gauge", "Seconds since the latest handshake, -1 when never.");
  for (const PeerHealth& p : h.peers)
    out += base::Sprintf("va_duvov_peer_handshake_age_seconds{peer=\"%s\"} %d\n", label(p.name), p.handshakeAgeS);
  family(out, "va_duvov_peer_rx_bytes_total", "counter", "Bytes received from the peer.");
  for (const PeerHealth& p : h.peers)
    out += base::Sprintf("va_duvov_peer_rx_bytes_total{peer=\"%s\"} %d\n", label(p.name), p.rx);
  family(out, "va_duvov_peer_tx_bytes_total", "counter", "Bytes sent to the peer.");
  for (const PeerHealth& p : h.peers)
    out += base::Sprintf("va_duvov_peer_tx_bytes_total{peer=\"%s\"} %d\n", label(p.name), p.tx);
  family(out, "va_duvov_repairs_total", "counter", "Pieces of the applied configuration restored since start.");
  out += base::Sprintf("va_duvov_repairs_total %d\n", h.repairs);
  family(out, "va_duvov_reresolves_total", "counter", "Peer endpoints changed after a new name resolution since start.");
  out += base::Sprintf("va_duvov_reresolves_total %d\n", h.reresolves);
  // Without failover groups the three failover families are left out, their HELP and TYPE lines
  // included.
  if (h.failover.empty()) return out;
  family(out, "va_duvov_failover_switches_total", "counter", "Moves of the overlay between the hubs of the group since start.");
  for (const FailoverHealth& f : h.failover)
    out += base::Sprintf("va_duvov_failover_switches_total{group=\"%s\"} %d\n", label(f.group), f.switches);
  family(out, "va_duvov_failover_active", "gauge", "1 for the hub that holds the overlay.");
  for (const FailoverHealth& f : h.failover)
    out += base::Sprintf("va_duvov_failover_active{group=\"%s\",hub=\"%s\"} 1\n", label(f.group), label(f.active));
  family(out, "va_duvov_failover_last_switch_timestamp_seconds", "gauge", "Unix time of the last switch, 0 when none.");
  for (const FailoverHealth& f : h.failover)
    out += base::Sprintf("va_duvov_failover_last_switch_timestamp_seconds{group=\"%s\"} %d\n", label(f.group), f.lastSwitch);
  return out;
}

}  // namespace watch
