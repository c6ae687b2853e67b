// One polling cycle of the cloud mode on the agent's side: a Fetch over
// loopback HTTP and the decision on its answer. A small in-process server
// answers every request with the same plan, so the figures are the client's
// own CPU time (the benchmark thread's) and the process's peak memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cloud/cloud_client.h"
#include "cloud/plan.h"

namespace {

std::string planBody(int peers, bool changed) {
  std::string ps;
  for (int i = 0; i < peers; ++i) {
    if (i) ps += ",";
    ps += R"({"name":"site)" + std::to_string(i) +
          R"(","public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","endpoint":"198.51.100.)" +
          std::to_string(i % 250 + 1) + R"(:51820","lan_net":"192.168.1.0/24","virtual_net":"10.66.)" +
          std::to_string(i % 250 + 2) + R"(.0/24"})";
  }
  return R"({"code":0,"msg":"ok","data":{"ver":3,"changed":)" + std::string(changed ? "true" : "false") +
         R"(,"configured":true,"enabled":true,"site_id":1,"site_name":"hq","role":"hub","config":{"role":"hub","address":"10.66.1.1/24","peers":[)" +
         ps + "]}}}";
}

// Answers each connection with one fixed response and closes it.
class FixedServer {
 public:
  explicit FixedServer(const std::string& body) {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedServer() {
    done_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!done_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < response_.size()) {
        ssize_t n = write(c, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void BM_PollCycle(benchmark::State& state) {
  FixedServer srv(planBody(static_cast<int>(state.range(0)), state.range(1) != 0));
  auto client = cloud::NewCloudClient(srv.base(), "tok-1", "1.1.8");
  client.LastErr = "";
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto plan = client.Fetch(ctx, 3, "192.168.1.0/24",
                             "mX1y/ZqV+3a8Ok5wTtJtq4lXqN0Jm1Q2b3c4d5e6f7E=");
    if (!plan) {
      state.SkipWithError(plan.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan->Decide());
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["maxrss_kB"] = static_cast<double>(ru.ru_maxrss);
}
// {peers, changed}: an unchanged answer is the usual cycle; a changed one
// carries the whole configuration.
BENCHMARK(BM_PollCycle)->Args({1, 0})->Args({100, 1})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
