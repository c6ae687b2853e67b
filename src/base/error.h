// Errors as values: a cheap handle to an immutable {text, cause} node.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  // A fresh error; identity is the node, so two New("x") are different errors.
  static Error New(std::string text);
  // An error whose text already contains the cause's text (as Errorf's %w builds it).
  static Error Wrap(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }
  std::optional<Error> Unwrap() const;

  // Identity, not text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Walks the cause chain of err comparing node identity with target.
bool Is(const Error& err, const Error& target);

// A value or the error that stopped it; dropping one unread is a compile error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // What and_then, transform and friends hand back.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The value of a Result expression, or returns its error from the enclosing
// function: `auto fd = VA_TRY(Open(path, flags));`. A GNU statement
// expression, which g++ and clang both accept.
#define VA_TRY(...)                                                              \
  __extension__({                                                                \
    auto&& va_try_result_ = (__VA_ARGS__);                                       \
    if (!va_try_result_) return ::base::Fail(std::move(va_try_result_).error()); \
    *std::move(va_try_result_);                                                  \
  })

}  // namespace base
