/*
 * Errors are shared immutable nodes that point at their cause, so Wrap adds one node without
 * copying the chain, and Is compares pointers all the way down it.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->Unwrap()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace base
