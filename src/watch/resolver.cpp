#include "watch/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/sys.h"
#include "base/thread.h"

namespace watch {

// Shared by the caller and the thread that runs getaddrinfo; whichever lets
// go last frees it.
struct SystemResolver::Query {
  std::mutex mu;
  bool done = false;
  std::vector<std::string> answers;
  std::string err;
  base::Fd wake;  // an eventfd, written once when done
};

namespace {

// More late queries than this and no new one starts: a resolver that hangs
// must not pile up threads.
constexpr size_t kMaxLate = 32;

void resolve(const std::shared_ptr<SystemResolver::Query>& q, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<std::string> answers;
  std::string err;
  if (rc != 0) {
    err = gai_strerror(rc);
  } else {
    for (addrinfo* ai = res; ai != nullptr && answers.size() < kMaxAnswers; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* a = nullptr;
      if (ai->ai_family == AF_INET) {
        a = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        a = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(ai->ai_family, a, buf, sizeof buf) == nullptr) continue;
      std::string s(buf);
      if (std::find(answers.begin(), answers.end(), s) == answers.end()) answers.push_back(std::move(s));
    }
    freeaddrinfo(res);
    if (answers.empty()) err = "no address";
  }
  std::lock_guard lock(q->mu);
  q->answers = std::move(answers);
  q->err = std::move(err);
  q->done = true;
  const uint64_t one = 1;
  (void)!::write(q->wake.get(), &one, sizeof one);
}

}  // namespace

bool PlainHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> SystemResolver::Lookup(const base::Context& ctx, const std::string& key,
                                                              const std::string& host) {
  if (!PlainHostName(host)) return base::Fail(base::Errorf("域名 %q 不合法", host));
  if (auto it = late_.find(key); it != late_.end()) {
    std::lock_guard lock(it->second->mu);
    if (!it->second->done) return base::Fail(base::Errorf("上一次解析 %s 还没有结束", host));
  }
  late_.erase(key);
  // Finished late queries are dropped; the map then holds only running ones.
  std::erase_if(late_, [](auto& kv) {
    std::lock_guard lock(kv.second->mu);
    return kv.second->done;
  });
  if (late_.size() >= kMaxLate) return base::Fail(base::Errorf("解析 %s 暂缓：太多解析还没有结束", host));

  auto q = std::make_shared<Query>();
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return base::Fail(base::SyscallError("eventfd", errno));
  q->wake = base::Fd(efd);
  // getaddrinfo may load the C library's name service modules onto this stack.
  if (auto st = base::StartDetached(512 * 1024, [q, host] { resolve(q, host); }); !st)
    return base::Fail(base::Errorf("解析 %s 失败：%w", host, st.error()));

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (q->done) {
        if (!q->err.empty()) return base::Fail(base::Errorf("解析 %s 失败：%s", host, q->err));
        return q->answers;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Done()) break;
    pollfd fds[2] = {{q->wake.get(), POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000))) < 0 && errno != EINTR) break;
  }
  late_[key] = std::move(q);
  return base::Fail(base::Errorf("解析 %s 超时", host));
}

}  // namespace watch
