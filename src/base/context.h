// Cancellation: a context handed to long-running tasks and the operation that
// cancels it. A wait on other descriptors (the cloud client's transfers)
// polls WakeFd() beside them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// The error of a cancelled context ("context canceled").
const Error& ErrCanceled();

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A child that is cancelled by the returned operation or when parent is.
  // The operation may be called from any thread, any number of times.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  bool Done() const;
  // Readable (POLLIN) from the moment of cancellation on; never read from.
  int WakeFd() const;
  // ErrCanceled() once cancelled.
  std::optional<Error> Err() const;
  // Blocks until cancelled or d has passed; true when cancelled.
  bool WaitFor(std::chrono::milliseconds d) const;
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
