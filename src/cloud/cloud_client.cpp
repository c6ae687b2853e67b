#include "cloud/cloud_client.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/safe_file.h"
#include "base/sys.h"
#include "base/timefmt.h"
#include "cloud/base_url.h"
#include "cloud/curl_lib.h"
#include "json/json.h"

namespace cloud {

namespace {

constexpr size_t kMaxErrBytes = 180;

const char* const kHex = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

struct EasyDeleter {
  const CurlLib* lib;
  void operator()(CURL* e) const { lib->easy_cleanup(e); }
};
struct MultiDeleter {
  const CurlLib* lib;
  void operator()(CURLM* m) const { lib->multi_cleanup(m); }
};
struct SlistDeleter {
  const CurlLib* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

// The body as read so far; reading stops at kMaxBody bytes.
struct Sink {
  std::string body;
  bool full = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = kMaxBody - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->full = true;
    return 0;  // ends the transfer: the rest is never read
  }
  sink->body.append(data, len);
  return len;
}

// Header values that would split the request are refused, not sent.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// curl's own text for the failure; it carries no timings, so a failure that
// repeats gives the same text every time.
base::Error transportError(const CurlLib& lib, CURLcode rc) {
  return base::Error::New(lib.easy_strerror(rc));
}

// One option set on the handle; a refused option is the transfer's error.
template <class V>
base::Status setopt(const CurlLib& lib, CURL* easy, CURLoption option, V value) {
  if (CURLcode rc = lib.easy_setopt(easy, option, value); rc != CURLE_OK)
    return base::Fail(transportError(lib, rc));
  return {};
}

struct Exchange {
  long status = 0;
  Sink sink;
};

// Runs one transfer on a multi handle so that the context's wake-up descriptor
// is watched beside the sockets: a cancellation ends the transfer at once.
base::Result<Exchange> perform(const base::Context& ctx, const CurlLib& lib, CURL* easy) {
  Exchange ex;
  VA_TRY(setopt(lib, easy, CURLOPT_WRITEFUNCTION, onBody));
  VA_TRY(setopt(lib, easy, CURLOPT_WRITEDATA, &ex.sink));

  std::unique_ptr<CURLM, MultiDeleter> multi(lib.multi_init(), MultiDeleter{&lib});
  if (!multi) return base::Fail(base::Error::New("curl_multi_init failed"));
  if (lib.multi_add_handle(multi.get(), easy) != CURLM_OK)
    return base::Fail(base::Error::New("curl_multi_add_handle failed"));
  struct Detach {
    const CurlLib& lib;
    CURLM* m;
    CURL* e;
    ~Detach() { lib.multi_remove_handle(m, e); }
  } detach{lib, multi.get(), easy};

  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = lib.multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return base::Fail(base::Error::New(lib.multi_strerror(mc)));
    if (running == 0) break;
    curl_waitfd wake{ctx.WakeFd(), CURL_WAIT_POLLIN, 0};
    mc = lib.multi_poll(multi.get(), &wake, 1, 1000, nullptr);
    if (mc != CURLM_OK) return base::Fail(base::Error::New(lib.multi_strerror(mc)));
    if (wake.revents != 0 || ctx.Done()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) return base::Fail(base::ErrCanceled());
  int left = 0;
  while (CURLMsg* msg = lib.multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
  }
  lib.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex.status);
  if (rc == CURLE_WRITE_ERROR && ex.sink.full) rc = CURLE_OK;
  if (rc != CURLE_OK) return base::Fail(transportError(lib, rc));
  return ex;
}

// A refusal's hint: unbound only when "data" decodes as an object whose
// "unbound" is true.
struct UnboundHint {
  bool Unbound = false;
};

// What every answer body holds; "data" is decoded later from the same text,
// as a plan or a hint, without a second pass over it.
struct CloudEnvelope {
  int64_t Code = 0;
  std::string Msg;
  json::RawSpan Data;
};

}  // namespace
}  // namespace cloud

template <>
struct json::Record<cloud::CloudEnvelope> {
  using E = cloud::CloudEnvelope;
  static constexpr std::string_view goName = "sdwan.cloudEnvelope";
  static constexpr auto fields = std::make_tuple(
      json::Field("code", &E::Code), json::Field("msg", &E::Msg), json::Field("data", &E::Data));
};

template <>
struct json::Record<cloud::UnboundHint> {
  static constexpr std::string_view goName = "sdwan.unboundHint";
  static constexpr auto fields =
      std::make_tuple(json::Field("unbound", &cloud::UnboundHint::Unbound));
};

namespace cloud {
namespace {

bool cloudDataUnbound(std::string_view body, const json::RawSpan& data) {
  if (data.empty()) return false;
  UnboundHint hint;
  return json::DecodeChecked(body, data.begin, hint) && hint.Unbound;
}

base::Result<CloudPlan> judgeAnswer(long status, std::string_view body,
                                    const std::string& markerPath, bool& answered) {
  CloudEnvelope env;
  if (auto r = json::DecodeFirst(body, env); !r)
    return base::Fail(base::Errorf("服务端返回不是 JSON（HTTP %d）：%w", status, r.error()));
  answered = true;
  if (env.Code != 0) {
    if (env.Code == 410 || env.Msg.find("已被解绑") != std::string::npos ||
        cloudDataUnbound(body, env.Data)) {
      MarkUnbound(markerPath);
      return base::Fail(ErrUnbound());
    }
    if (env.Code == 403 && env.Msg.find("尚未确认绑定") != std::string::npos)
      return base::Fail(ErrBindPending());
    return base::Fail(base::Errorf("服务端拒绝：%s（code=%d）", env.Msg, env.Code));
  }
  // An absent "data" is an empty text to the plan's decoder.
  auto plan = env.Data.empty() ? DecodePlan("") : DecodeCheckedPlan(body, env.Data.begin);
  if (!plan) return base::Fail(base::Errorf("解析配置失败：%w", plan.error()));
  return plan;
}

}  // namespace

const base::Error& ErrUnbound() {
  static const base::Error e =
      base::Error::New("该网关已被解绑，请清除本地绑定信息后重新绑定");
  return e;
}

const base::Error& ErrBindPending() {
  static const base::Error e =
      base::Error::New("设备尚未确认绑定，等待账户持有人确认（正常等待态）");
  return e;
}

CloudClient NewCloudClient(std::string base, std::string token, std::string agentVer) {
  CloudClient c;
  c.Base = std::move(base);
  c.Token = std::move(token);
  c.AgentVer = std::move(agentVer);
  return c;
}

std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CloudClient::query(int32_t ver, std::string_view lan, std::string_view pub) const {
  std::map<std::string, std::string> q;  // byte order of keys
  q["ver"] = std::to_string(ver);
  q["pub"] = std::string(pub);
  if (!lan.empty()) q["lan"] = std::string(lan);
  if (!AgentVer.empty()) q["v"] = AgentVer;
  if (!LastErr.empty()) q["err"] = LastErr.substr(0, kMaxErrBytes);
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(k);
    out.push_back('=');
    out += formEscape(v);
  }
  return out;
}

base::Result<CloudPlan> CloudClient::Fetch(const base::Context& ctx, int32_t ver,
                                           std::string_view lan, std::string_view pub,
                                           bool* answered) const {
  if (answered != nullptr) *answered = false;
  if (ctx.Done()) return base::Fail(base::ErrCanceled());
  VA_TRY(CheckBaseURL(Base));
  const CurlLib& lib = *VA_TRY(Curl());
  std::string url = Base + "/api/agent/gw/sdwan?" + query(ver, lan, pub);

  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init(), EasyDeleter{&lib});
  if (!easy) return base::Fail(base::Error::New("curl_easy_init failed"));
  CURL* e = easy.get();
  VA_TRY(setopt(lib, e, CURLOPT_URL, url.c_str()));
  // Without the restriction a redirect-free transfer could still speak any
  // protocol libcurl knows; a libcurl that cannot restrict is not used.
  if (CURLcode rc = lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"); rc != CURLE_OK) {
    return base::Fail(base::Errorf("libcurl 无法限定协议（CURLOPT_PROTOCOLS_STR），不发请求：%s",
                                   lib.easy_strerror(rc)));
  }
  // Should a URL without a scheme ever get past CheckBaseURL, libcurl would
  // otherwise guess http and send the token in clear.
  VA_TRY(setopt(lib, e, CURLOPT_DEFAULT_PROTOCOL, "https"));
  VA_TRY(setopt(lib, e, CURLOPT_HTTPGET, 1L));
  VA_TRY(setopt(lib, e, CURLOPT_FOLLOWLOCATION, 0L));
  VA_TRY(setopt(lib, e, CURLOPT_NOSIGNAL, 1L));
  VA_TRY(setopt(lib, e, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout.count())));
  VA_TRY(setopt(lib, e, CURLOPT_SSL_VERIFYPEER, 1L));
  VA_TRY(setopt(lib, e, CURLOPT_SSL_VERIFYHOST, 2L));

  if (!validHeaderValue(Token))
    return base::Fail(
        base::Errorf("net/http: invalid header field value for %q", "X-Device-Token"));
  curl_slist* raw = lib.slist_append(nullptr, "Accept: application/json");
  if (raw == nullptr) return base::Fail(base::Error::New("curl_slist_append failed"));
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw, SlistDeleter{&lib});
  if (!Token.empty()) {
    raw = lib.slist_append(raw, ("X-Device-Token: " + Token).c_str());
    if (raw == nullptr) return base::Fail(base::Error::New("curl_slist_append failed"));
  }
  VA_TRY(setopt(lib, e, CURLOPT_HTTPHEADER, headers.get()));

  Exchange ex = VA_TRY(perform(ctx, lib, e));
  return decodeAnswer(ex.status, ex.sink.body, MarkerPath, answered);
}

base::Result<CloudPlan> decodeAnswer(long status, std::string_view body,
                                     const std::string& markerPath, bool* answered) {
  bool envelope = false;
  // The body is bounded, but what it decodes into is not known before: a
  // failed allocation is this answer's error, never the agent's end.
  try {
    auto r = judgeAnswer(status, body, markerPath, envelope);
    if (answered != nullptr) *answered = envelope;
    return r;
  } catch (const std::bad_alloc&) {
    if (answered != nullptr) *answered = envelope;
    return base::Fail(base::Errorf("服务端返回的配置太大，内存不够（HTTP %d）", status));
  }
}

void MarkUnbound(const std::string& path) {
  (void)base::WriteFileSafely(path, base::RFC3339Now(), {.mode = 0644});
}

}  // namespace cloud
