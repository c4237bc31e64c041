#pragma once
// The per-target cache of PAC decisions. Bounded: a client that asks for ever new host names must
// not grow the process without limit, so past the capacity the least recently used entry goes
// (and is evaluated again should it come back).
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxydetect/proxy_settings.h"

namespace proxydetect {

class DecisionCache {
 public:
  using Decision = std::shared_ptr<const ProxySettings>;
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit DecisionCache(std::size_t capacity = kDefaultCapacity);

  // The decision for the exact target text ("direct", nullptr, included), if held.
  std::optional<Decision> find(const std::string& target);
  void store(const std::string& target, Decision decision);
  void clear();
  std::size_t size();

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    Decision decision;
    Order::iterator position;
  };
  std::mutex mutex_;
  const std::size_t capacity_;
  Order order_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace proxydetect
