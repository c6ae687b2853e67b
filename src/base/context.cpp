#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int efd = -1;
  std::vector<std::weak_ptr<State>> children;

  State() : efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (efd >= 0) close(efd);
  }

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      uint64_t one = 1;
      if (efd >= 0) (void)!write(efd, &one, sizeof one);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }
};

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  bool parentDone;
  {
    std::lock_guard<std::mutex> lock(parent.s_->mu);
    parentDone = parent.s_->done;
    if (!parentDone) {
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parentDone) child->Cancel();
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->done;
}

int Context::WakeFd() const { return s_->efd; }

std::optional<Error> Context::Err() const {
  if (Done()) return ErrCanceled();
  return std::nullopt;
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, d, [this] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [this] { return s_->done; });
}

}  // namespace base
