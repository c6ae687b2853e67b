/*
 * Tests the cloud client against a fake local cloud service, with no real network. Covered are
 * form escaping and query building, the exact request Fetch sends, how each response envelope
 * becomes a plan or an error, limits on size, time and redirects, and the rules for where the
 * token may be sent. Also covered are certificate trust and how MarkUnbound writes its marker.
 * Tests backed by the service build their client with the client helper, so any marker lands in a
 * per-test temporary directory. They then compare what the service recorded, read through
 * requests(), against exact expected queries and headers.
 */
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/cloud_service.h"

namespace {

using testing_cloud::CloudService;
using testtools::ReadFile;
using testtools::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed key value whose '/', '+' and '=' characters exercise escaping in the pub parameter. Its
// escaped form recurs in the expected queries below.
constexpr const char* kPub = "mX1y/ZqV+3a8Ok5wTtJtq4lXqN0Jm1Q2b3c4d5e6f7E=";

// Token tok-1 and agent version 1.1.8 are the values that the expected headers and the v parameter
// below rely on. The marker path moves into tmp so unbound responses never write outside the test
// directory.
cloud::CloudClient client(const CloudService& svc, const TempDir& tmp,
                          const std::string& scheme = "http") {
  auto c = cloud::NewCloudClient(svc.base(scheme), "tok-1", "1.1.8");
  c.MarkerPath = tmp.File("unbound.flag");
  return c;
}

// Unreserved characters pass through and a space becomes '+'. Every other byte, including each
// byte of multi-byte UTF-8 and NUL, becomes %XX with uppercase hex.
TEST(CloudClientQuery, FormEscaping) {
  struct Case {
    std::string in, want;
  };
  // The last case is built with an explicit length of 5 so that the leading NUL byte stays in the
  // input instead of ending the literal.
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"+/=", "%2B%2F%3D"},
      {"192.168.1.0/24", "192.168.1.0%2F24"},
      {"同步：x", "%E5%90%8C%E6%AD%A5%EF%BC%9Ax"},
      {std::string("\x00\xff&?%", 5), "%00%FF%26%3F%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cloud::formEscape(c.in), c.want);
  }
}

TEST(CloudClientQuery, KeysAndCuts) {
  auto c = cloud::NewCloudClient("http://x", "t", "1.1.8");
  // Parameters come out sorted by key (err, lan, pub, v, ver). Empty err and lan are dropped, pub
  // is kept even when empty, v disappears once AgentVer is empty, and a negative version passes
  // through unchanged.
  EXPECT_EQ(c.query(0, "", kPub),
            "pub=mX1y%2FZqV%2B3a8Ok5wTtJtq4lXqN0Jm1Q2b3c4d5e6f7E%3D&v=1.1.8&ver=0");
  c.AgentVer.clear();
  EXPECT_EQ(c.query(-3, "", ""), "pub=&ver=-3");
  // 180 bytes of the error are sent, even when the cut splits a character.
  c.LastErr = std::string(179, 'e') + "错" + std::string(118, 'x');
  ASSERT_EQ(c.LastErr.size(), 300u);
  // 179 'e' bytes plus the three-byte character make 182 bytes. The cut at 180 keeps only the
  // character's first byte, escaped as %E9, and the 118 'x' bytes never reach the query.
  EXPECT_EQ(c.query(7, "10.0.0.0/8", "p"),
            "err=" + std::string(179, 'e') + "%E9&lan=10.0.0.0%2F8&pub=p&ver=7");
}

// Headers is an ordered vector, so both the set of headers and their order must match exactly.
TEST(CloudClientFetch, SendsExactlyTheQueryAndHeaders) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.site("tok-1", R"({"site_name":"hq"})");
  auto c = client(svc, tmp);
  auto plan = c.Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_TRUE(plan) << plan.error().Text();
  c.LastErr = "拉取 失败";
  plan = c.Fetch(base::Context::Background(), 4, "192.168.8.0/24", kPub);
  ASSERT_TRUE(plan) << plan.error().Text();

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(svc.port());
  const Headers want = {
      {"Host", host}, {"Accept", "application/json"}, {"X-Device-Token", "tok-1"}};
  EXPECT_EQ(reqs[0].path, "/api/agent/gw/sdwan");
  EXPECT_EQ(reqs[0].query,
            "pub=mX1y%2FZqV%2B3a8Ok5wTtJtq4lXqN0Jm1Q2b3c4d5e6f7E%3D&v=1.1.8&ver=0");
  EXPECT_EQ(reqs[0].headers, want);
  // The second fetch carries LastErr, so the err parameter appears with its space as '+' and its
  // UTF-8 bytes escaped, ahead of lan.
  EXPECT_EQ(reqs[1].query,
            "err=%E6%8B%89%E5%8F%96+%E5%A4%B1%E8%B4%A5&lan=192.168.8.0%2F24&pub=mX1y%2FZqV%"
            "2B3a8Ok5wTtJtq4lXqN0Jm1Q2b3c4d5e6f7E%3D&v=1.1.8&ver=4");
  EXPECT_EQ(reqs[1].headers, want);

  // Without a token the header is left out.
  c.Token.clear();
  c.LastErr.clear();
  (void)c.Fetch(base::Context::Background(), 0, "", "");
  reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].headers, (Headers{{"Host", host}, {"Accept", "application/json"}}));
}

// Each case replaces the service response with a raw body and status, then fetches with version 1.
// It checks both the outcome and whether the marker file now exists.
TEST(CloudClientFetch, Envelopes) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  auto c = client(svc, tmp);
  enum class Kind { Plan, Unbound, Pending, Error };
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string want;  // error text, or the plan's re-encoding
    // Only unbound outcomes are expected to leave the marker behind.
    bool marker = false;
  };
  // Unbound is signalled by code 410, by a boolean true under unbound or Unbound in data, or by
  // the HTTP 500 case. A string in place of the boolean falls back to the plain refusal. Code 403
  // inside an HTTP 200 is the pending state, while HTTP 403 is a refusal. Code 0 with no data
  // fails to parse, but explicit null yields an empty plan. Text after the JSON object is ignored.
  const Case cases[] = {
      {200, R"({"code":410,"msg":"x"})", Kind::Unbound, "", true},
      {200, R"({"code":1,"msg":"x","data":{"unbound":true}})", Kind::Unbound, "", true},
      {500, R"({"code":7,"msg":"网关已被解绑了"})", Kind::Unbound, "", true},
      {200, R"({"code":1,"msg":"x","data":{"Unbound":true}})", Kind::Unbound, "", true},
      {200, R"({"code":1,"msg":"x","data":"unbound"})", Kind::Error, "服务端拒绝：x（code=1）"},
      {200, R"({"code":1,"msg":"x","data":{"unbound":"yes"}})", Kind::Error, "服务端拒绝：x（code=1）"},
      {200, R"({"code":403,"msg":"尚未确认绑定"})", Kind::Pending, ""},
      {403, R"({"code":403,"msg":"forbidden"})", Kind::Error, "服务端拒绝：forbidden（code=403）"},
      {200, R"({"code":0})", Kind::Error, "解析配置失败：unexpected end of JSON input"},
      {200, R"({"code":0,"data":null})", Kind::Plan,
       R"({"ver":0,"changed":false,"configured":false,"enabled":false,"reason":"","site_id":0,"site_name":"","role":"","virtual_net":"","address":""})"},
      {200, R"({"data":{"ver":3,"changed":true,"site_name":"hq"}} trailing <html>)", Kind::Plan,
       R"({"ver":3,"changed":true,"configured":false,"enabled":false,"reason":"","site_id":0,"site_name":"hq","role":"","virtual_net":"","address":""})"},
      {200, R"({"code":0,"data":{"ver":1.5}})", Kind::Error,
       "解析配置失败：json: cannot unmarshal number 1.5 into Go struct field CloudPlan.ver of "
       "type int32"},
      {200, "", Kind::Error, "服务端返回不是 JSON（HTTP 200）：EOF"},
      {200, R"({"code":0,"data":{)", Kind::Error, "服务端返回不是 JSON（HTTP 200）：unexpected EOF"},
      {502, "<html><body>Bad Gateway</body></html>", Kind::Error,
       "服务端返回不是 JSON（HTTP 502）：invalid character '<' looking for beginning of value"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // Removing the marker first makes each existence check reflect that case alone.
    std::filesystem::remove(c.MarkerPath);
    svc.raw(k.body, k.status);
    auto got = c.Fetch(base::Context::Background(), 1, "", kPub);
    switch (k.kind) {
      case Kind::Plan:
        ASSERT_TRUE(got) << got.error().Text();
        // EncodePlan writes every field, zero values included, so this compares the whole decoded
        // plan.
        EXPECT_EQ(cloud::EncodePlan(*got), k.want);
        break;
      case Kind::Unbound:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().SameAs(cloud::ErrUnbound()));
        EXPECT_EQ(got.error().Text(), "该网关已被解绑，请清除本地绑定信息后重新绑定");
        break;
      case Kind::Pending:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().SameAs(cloud::ErrBindPending()));
        EXPECT_EQ(got.error().Text(), "设备尚未确认绑定，等待账户持有人确认（正常等待态）");
        break;
      case Kind::Error:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), k.want);
        break;
    }
    EXPECT_EQ(std::filesystem::exists(c.MarkerPath), k.marker);
  }
}

TEST(CloudClientFetch, PlanWithConfig) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.site("tok-1", R"({"site_id":9,"site_name":"hq","config":{"role":"hub","address":"10.66.1.1/24","peers":[{"name":"b1","public_key":"k"}]}})");
  auto c = client(svc, tmp);
  auto got = c.Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_TRUE(got) << got.error().Text();
  // A site with a config comes back at version 1 with Changed, Configured and Enabled all set.
  EXPECT_EQ(got->Ver, 1);
  EXPECT_TRUE(got->Changed);
  EXPECT_TRUE(got->Configured);
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->SiteID, 9);
  EXPECT_EQ(got->SiteName, "hq");
  ASSERT_TRUE(got->Config);
  EXPECT_EQ(got->Config->Role, "hub");
  ASSERT_EQ(got->Config->Peers.size(), 1u);
  EXPECT_EQ(got->Config->Peers[0].Name, "b1");
  // Asking again with the version just received reports no change.
  got = c.Fetch(base::Context::Background(), 1, "", kPub);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Changed);
}

TEST(CloudClientFetch, BodyOverFourMiBIsNotJSON) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.mode("huge");
  auto got = client(svc, tmp).Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  // The oversized body is reported with the same text as a body cut off mid-object, not as a
  // distinct size error.
  EXPECT_EQ(got.error().Text(), "服务端返回不是 JSON（HTTP 200）：unexpected EOF");
}

TEST(CloudClientFetch, StallEndsAtTheTimeLimit) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.mode("slow 30");
  auto c = client(svc, tmp);
  // The service stalls for far longer than 300 ms, so the client's own limit ends the request,
  // with libcurl's timeout text.
  c.Timeout = std::chrono::milliseconds(300);
  auto got = c.Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Timeout was reached");
}

TEST(CloudClientFetch, CancellationAbortsTheTransfer) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.mode("slow 30");
  auto c = client(svc, tmp);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A second thread cancels while the fetch is blocked on the stalled service. The error must then
  // be ErrCanceled rather than a timeout.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto got = c.Fetch(ctx, 0, "", kPub);
  // Joining before the asserts keeps the thread from outliving the context it cancels.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::ErrCanceled()));
  // An already cancelled context sends nothing.
  size_t before = svc.requests().size();
  got = c.Fetch(ctx, 0, "", kPub);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::ErrCanceled()));
  EXPECT_EQ(svc.requests().size(), before);
}

TEST(CloudClientFetch, RedirectIsNotFollowed) {
  TempDir tmp;
  CloudService svc, other;
  ASSERT_TRUE(svc.ok() && other.ok());
  // The service answers with a redirect to the second service.
  svc.mode("redirect " + std::to_string(other.port()));
  auto got = client(svc, tmp).Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  // The 302 and its empty body are reported as not JSON, and the second service records nothing,
  // so the token never follows the redirect.
  EXPECT_EQ(got.error().Text(), "服务端返回不是 JSON（HTTP 302）：EOF");
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty());
}

TEST(CloudClientFetch, TransportErrorsAndBadTokens) {
  TempDir tmp;
  auto c = cloud::NewCloudClient("http://127.0.0.1:1", "t", "1.1.8");
  auto got = c.Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  // Nothing listens on loopback port 1, so the connection is refused.
  EXPECT_EQ(got.error().Text(), "Couldn't connect to server");
  c.Base = "file:///etc";
  got = c.Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  // A file URL is refused before any transfer starts.
  EXPECT_EQ(got.error().Text(), R"(server "file:///etc" 必须用 https（明文 http 只允许本机回环地址）)");
  c.Base = "http://127.0.0.1:1";
  // CR LF in the token would split the header into a second line, so the request is refused with
  // the header-value error.
  c.Token = "t\r\nX-Other: 1";
  got = c.Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(net/http: invalid header field value for "X-Device-Token")");
}

// Each base URL gets a fresh client. Malformed or missing schemes give the no-scheme message.
// Other schemes, and http to anything but a loopback host or with userinfo, give the https
// message. https with an empty host gives the no-host message. Schemes match regardless of case.
TEST(CloudClientFetch, TokenNeverSentInClear) {
  TempDir tmp;
  CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.site("tok-1", R"({"site_name":"hq"})");
  const std::string port = std::to_string(svc.port());
  const std::string hostPort = "127.0.0.1:" + port;
  // Each message quotes the base verbatim, leading spaces included.
  auto noScheme = [](const std::string& base) { return "server \"" + base + "\" 缺少协议，要写成 https://…"; };
  auto notHTTPS = [](const std::string& base) {
    return "server \"" + base + "\" 必须用 https（明文 http 只允许本机回环地址）";
  };
  auto noHost = [](const std::string& base) { return "server \"" + base + "\" 缺少主机名，要写成 https://…"; };
  struct Case {
    std::string base, want;  // want empty: the request is made and succeeds
  };
  const Case cases[] = {
      {hostPort, noScheme(hostPort)},
      {"://" + hostPort, noScheme("://" + hostPort)},
      // Before, libcurl guessed http for these and sent the token in clear.
      {hostPort + "/://", noScheme(hostPort + "/://")},
      {"localhost:" + port, noScheme("localhost:" + port)},
      {" http://" + hostPort, noScheme(" http://" + hostPort)},
      {" https://x", noScheme(" https://x")},
      {"https:/x", noScheme("https:/x")},
      {"http:/" + hostPort, noScheme("http:/" + hostPort)},
      {"//" + hostPort, noScheme("//" + hostPort)},
      {"h2://" + hostPort, noScheme("h2://" + hostPort)},
      {"x://y", notHTTPS("x://y")},
      {"file:///etc", notHTTPS("file:///etc")},
      {"gopher://" + hostPort, notHTTPS("gopher://" + hostPort)},
      {"http://192.0.2.1:" + port, notHTTPS("http://192.0.2.1:" + port)},
      {"http://127.0.0.1@192.0.2.1:" + port, notHTTPS("http://127.0.0.1@192.0.2.1:" + port)},
      {"http://user@" + hostPort, notHTTPS("http://user@" + hostPort)},
      {"http://user:pw@" + hostPort, notHTTPS("http://user:pw@" + hostPort)},
      {"http://127.0.0.1.example:" + port, notHTTPS("http://127.0.0.1.example:" + port)},
      {"http:///" + hostPort, notHTTPS("http:///" + hostPort)},
      {"http://[::ffff:127.0.0.1]:" + port, notHTTPS("http://[::ffff:127.0.0.1]:" + port)},
      // libcurl would read "api" out of the path as the host.
      {"HTTPS://", noHost("HTTPS://")},
      {"https:///" + hostPort, noHost("https:///" + hostPort)},
      // Over TLS, to a service that speaks plain HTTP: the handshake fails
      // and nothing reaches the service in clear.
      {"HTTPS://" + hostPort, "SSL connect error"},
      {"https://user:pw@" + hostPort, "SSL connect error"},
      {"Http://127.0.0.1:1", "Couldn't connect to server"},
      {"http://[::1]:1", "Couldn't connect to server"},
      {"http://" + hostPort, ""},
      {"HTTP://" + hostPort, ""},
      {"hTtP://" + hostPort, ""},
      {"http://localhost:" + port, ""},
  };
  // made counts the successful cases. Checking it against the recorded count after every case
  // proves that each refused base reached the service zero times.
  size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto cl = client(svc, tmp);
    cl.Base = c.base;
    auto got = cl.Fetch(base::Context::Background(), 0, "", kPub);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      ++made;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
    EXPECT_EQ(svc.requests().size(), made);
  }
}

// A self-signed certificate for 127.0.0.1, made by openssl.
bool makeCert(const TempDir& tmp) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout " + tmp.File("key.pem") + " -out " + tmp.File("cert.pem") +
                    " -days 2 -subj /CN=va-duvov-test -addext subjectAltName=IP:127.0.0.1 "
                    ">/dev/null 2>&1";
  // Only the exit status counts, because the redirections in the command discard openssl's output.
  return std::system(cmd.c_str()) == 0;
}

// The self-signed certificate is in no trust store, so the handshake fails before any request is
// recorded.
TEST(CloudClientTLS, UnknownAuthorityIsRefused) {
  TempDir tmp;
  ASSERT_TRUE(makeCert(tmp));
  CloudService svc(tmp.File("cert.pem"), tmp.File("key.pem"));
  ASSERT_TRUE(svc.ok());
  svc.site("tok-1", "{}");
  auto got = client(svc, tmp, "https").Fetch(base::Context::Background(), 0, "", kPub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "SSL peer certificate or SSH remote key was not OK");
  EXPECT_TRUE(svc.requests().empty());
}

// The test needs root and the system bundle. A child process fetches over https while a bundle
// that appends the test certificate is bind-mounted over the system one.
TEST(CloudClientTLS, TrustedAuthorityIsAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system CA bundle at " << bundle;
  TempDir tmp;
  ASSERT_TRUE(makeCert(tmp));
  CloudService svc(tmp.File("cert.pem"), tmp.File("key.pem"));
  ASSERT_TRUE(svc.ok());
  svc.site("tok-1", R"({"site_name":"tls"})");
  testing_cloud::writeAll(tmp.File("bundle.crt"), ReadFile(bundle) + ReadFile(tmp.File("cert.pem")));

  // The bundle is replaced only inside a child's own mount namespace, so the
  // machine's trust store is never touched.
  const testtools::ChildResult child = testtools::RunInChild(
      [&] {
        // Exit codes 10, 11 and 12 name the namespace step that failed, and 20 means a failed
        // fetch.
        if (unshare(CLONE_NEWNS) != 0) return 10;
        // Making / recursively private first keeps the bind mount from propagating back to the
        // parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (mount(tmp.File("bundle.crt").c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
          return 12;
        auto got = client(svc, tmp, "https").Fetch(base::Context::Background(), 0, "", kPub);
        return got && got->SiteName == "tls" ? 0 : 20;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(child.ended);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Exactly one request arrived, with the same query as a plain fetch.
  EXPECT_EQ(reqs[0].query, "pub=mX1y%2FZqV%2B3a8Ok5wTtJtq4lXqN0Jm1Q2b3c4d5e6f7E%3D&v=1.1.8&ver=0");
}

TEST(CloudClientMarker, WrittenInPlaceNeverThroughASymlink) {
  TempDir tmp;
  std::string marker = tmp.File("qv-unbound.flag");
  // A known umask of 022 makes 0644 the expected mode. The old mask is restored right after.
  mode_t old = umask(022);
  cloud::MarkUnbound(marker);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string text = ReadFile(marker);
  // The text has the length of the timestamp layout, or five more when its last character is not
  // Z.
  EXPECT_EQ(text.size(), std::string("2006-01-02T15:04:05Z").size() +
                             (text.back() == 'Z' ? 0 : 5));
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // What another user could plant at the name is replaced, never written
  // through, and never blocks.
  std::string victim = tmp.File("victim");
  testing_cloud::writeAll(victim, "keep");
  struct Case {
    std::string name;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"symlink", [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()); }},
      {"hard link", [&](const std::string& p) { return link(victim.c_str(), p.c_str()); }},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
      {"directory with contents",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         testing_cloud::writeAll(p + "/inside", "theirs");
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string planted = tmp.File(c.name + ".flag");
    ASSERT_EQ(c.plant(planted), 0);
    // MarkUnbound on a planted FIFO must still return, so the test cannot hang.
    EXPECT_TRUE(testtools::ReturnsDespiteFifo([&] { cloud::MarkUnbound(planted); }, planted));
    // symlink_status examines the name itself, so a surviving symlink to a regular file would fail
    // here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted)));
    // A link count of 1 shows that the hard link was replaced rather than written through.
    EXPECT_EQ(std::filesystem::hard_link_count(planted), 1u);
    EXPECT_FALSE(ReadFile(planted).empty());
    // The victim keeps its contents, so none of the planted names led the write into it.
    EXPECT_EQ(ReadFile(victim), "keep");
  }
}

}  // namespace
