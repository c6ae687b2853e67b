// Name resolution with a time limit. getaddrinfo has none, so each query runs
// on a thread of its own; a query that outlives the limit is abandoned (its
// answer is dropped) and no second query for the same peer starts before it
// has ended.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace watch {

// Answers kept per name.
inline constexpr size_t kMaxAnswers = 16;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every A and AAAA address of host (each once, in the resolver's order),
  // for the peer named by key. Waits until the answer, the time limit or the
  // end of ctx.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Lookup(const base::Context& ctx,
                                                                      const std::string& key,
                                                                      const std::string& host) = 0;
};

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(std::chrono::milliseconds limit = std::chrono::seconds(5)) : limit_(limit) {}
  [[nodiscard]] base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& key,
                                                              const std::string& host) override;

  struct Query;

 private:
  std::chrono::milliseconds limit_;
  // Queries past their limit that may still be running, by peer.
  std::map<std::string, std::shared_ptr<Query>> late_;
};

// A host name as the resolver may be asked for it: letters, digits, '-',
// '_' and '.', at most 253 bytes.
bool PlainHostName(std::string_view host);

}  // namespace watch
