#pragma once
// What the lab may reach through the local proxies: an allow list and a deny list, each of host
// names ("build.example.com"), wildcards ("*.example.com": every name under example.com, not
// example.com itself) and address ranges ("10.0.0.0/8", "fd00::/8", "192.0.2.7", "::1"). Deny
// wins over allow; with an allow list only what it admits passes; with neither everything does.
//
// The proxies judge the host a request names before anything else and, where the lists hold
// address ranges, every address the name resolves to, and then connect only to those addresses:
// a name that resolves into a denied range is refused whatever its spelling. No I/O here.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "netio/asio.h"

namespace netio {

class DestinationPolicy {
 public:
  // Lets everything through.
  DestinationPolicy() = default;
  // Comma-separated entries; blanks around an entry are ignored. An entry that is neither a host
  // name, a "*." wildcard nor an address range is an error that names it.
  static common::Result<DestinationPolicy> parse(std::string_view allow, std::string_view deny);
  // The error parse() would give for `list` as either list, without saying which.
  static common::Error check(std::string_view list);

  // Neither list has an entry: nothing is checked.
  bool empty() const { return allow_.empty() && deny_.empty(); }

  enum class Decision { Allow, Deny, NeedAddresses };
  struct Verdict {
    Decision decision = Decision::Allow;
    std::string reason;  // for Deny: one line, e.g. "\"x.example\" is not in the allow list"
  };

  // The verdict on the host alone (a name, or an address literal with or without brackets), before
  // any lookup: NeedAddresses when it depends on the addresses the name resolves to.
  Verdict judge(std::string_view host) const;
  // The verdict on a name and every address it resolved to (for a literal, `addresses` is ignored).
  // No address at all leaves a name that only address ranges could admit refused.
  Verdict judge(std::string_view host, std::span<const boost::asio::ip::address> addresses) const;

  // A host the lab named, as reasons show it: in double quotes, quotes, backslashes and control
  // bytes escaped, cut to the length a host name can have.
  static std::string quotedHost(std::string_view host);

 private:
  struct Range {
    boost::asio::ip::address network;  // IPv4, or IPv6 that is not IPv4-mapped
    unsigned prefix = 0;
    bool contains(const boost::asio::ip::address& a) const;
  };
  struct Entry {
    std::string text;  // as given, for the reasons
    std::string name;  // a host name, or for a wildcard the suffix with its dot (".example.com")
    bool wildcard = false;
    bool isRange = false;
    Range range;
  };
  struct List {
    std::vector<Entry> entries;
    bool hasRanges = false;
    bool empty() const { return entries.empty(); }
    const Entry* nameMatch(std::string_view name) const;
    const Entry* rangeMatch(const boost::asio::ip::address& a) const;
  };
  static common::Result<List> parseList(std::string_view text);
  Verdict judgeAddress(std::string_view host, const boost::asio::ip::address& a, bool literal) const;

  List allow_;
  List deny_;
};

// Remembers up to `capacity` keys, the oldest forgotten first: "has this been seen?" in bounded
// memory, whatever the number of keys that come.
class FirstSeen {
 public:
  explicit FirstSeen(std::size_t capacity) : capacity_(capacity) {}
  // True the first time `key` comes (and again once it has been forgotten).
  bool first(std::string_view key);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;  // the proxies' connections run on strands of their own
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;  // oldest first
};

// A policy as the local proxies apply it: the lists and where refusals are told, once per host.
class DestinationGuard {
 public:
  // Receives "Destination refused: <reason>" for the first refusal of each host.
  using Notice = std::function<void(const std::string& line)>;
  DestinationGuard(DestinationPolicy policy, Notice notice);

  const DestinationPolicy& policy() const { return policy_; }
  // A refusal of `host` for `reason`: told the first time for the host.
  void refused(std::string_view host, std::string_view reason);

 private:
  DestinationPolicy policy_;
  Notice notice_;
  FirstSeen told_;
};

}  // namespace netio
