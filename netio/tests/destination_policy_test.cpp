#include "netio/destination_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netio {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using Decision = DestinationPolicy::Decision;

DestinationPolicy policy(std::string_view allow, std::string_view deny) {
  auto parsed = DestinationPolicy::parse(allow, deny);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? std::move(parsed).value() : DestinationPolicy();
}

std::vector<address> addresses(std::initializer_list<const char*> texts) {
  std::vector<address> out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

const char* name(Decision d) {
  switch (d) {
    case Decision::Allow:
      return "allow";
    case Decision::Deny:
      return "deny";
    case Decision::NeedAddresses:
      return "need addresses";
  }
  return "?";
}

// The whole decision, before and after resolution, over names, wildcards, literals of both
// families, ranges and names resolving into ranges.
TEST(DestinationPolicy, DecidesByNameAndEveryAddress) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* host;
    Decision before;                // judge(host)
    std::vector<address> resolved;  // what the name resolved to
    Decision after;                 // judge(host, resolved)
    const char* reason = "";        // a part of the reason for a refusal
  };
  const Case cases[] = {
      // Neither list: everything, nothing looked up.
      {"", "", "anything.example", Decision::Allow, {}, Decision::Allow},
      {"", "", "10.1.2.3", Decision::Allow, {}, Decision::Allow},
      // A deny list only: everything else passes.
      {"",
       "evil.example",
       "evil.example",
       Decision::Deny,
       {},
       Decision::Deny,
       "\"evil.example\" matches the deny list entry \"evil.example\""},
      {"", "evil.example", "EVIL.Example.", Decision::Deny, {}, Decision::Deny},
      {"", "evil.example", "good.example", Decision::Allow, addresses({"192.0.2.1"}), Decision::Allow},
      {"", "evil.example", "sub.evil.example", Decision::Allow, {}, Decision::Allow},
      // A wildcard covers every name below the domain, not the domain itself.
      {"", "*.corp.example", "git.corp.example", Decision::Deny, {}, Decision::Deny},
      {"", "*.corp.example", "a.b.corp.example", Decision::Deny, {}, Decision::Deny},
      {"", "*.corp.example", "corp.example", Decision::Allow, {}, Decision::Allow},
      {"", "*.corp.example", "xcorp.example", Decision::Allow, {}, Decision::Allow},
      // Ranges, IPv4 and IPv6, literals with and without brackets, mapped and unspecified forms.
      {"",
       "10.0.0.0/8",
       "10.200.0.1",
       Decision::Deny,
       {},
       Decision::Deny,
       "\"10.200.0.1\" is in the deny list entry \"10.0.0.0/8\""},
      {"", "10.0.0.0/8", "11.0.0.1", Decision::Allow, {}, Decision::Allow},
      {"", "10.0.0.0/8", "::ffff:10.0.0.1", Decision::Deny, {}, Decision::Deny},
      {"", "fd00::/8", "[fd12::1]", Decision::Deny, {}, Decision::Deny},
      {"", "fd00::/8", "fe80::1", Decision::Allow, {}, Decision::Allow},
      {"", "::1", "[::1]", Decision::Deny, {}, Decision::Deny},
      {"", "127.0.0.0/8", "0.0.0.0", Decision::Deny, {}, Decision::Deny},  // Linux connects it to 127.0.0.1
      {"", "192.168.1.7", "192.168.1.7", Decision::Deny, {}, Decision::Deny},
      {"", "192.168.1.7", "192.168.1.8", Decision::Allow, {}, Decision::Allow},
      {"", "0.0.0.0/0", "203.0.113.9", Decision::Deny, {}, Decision::Deny},
      {"", "0.0.0.0/0", "2001:db8::1", Decision::Allow, {}, Decision::Allow},
      // A name that resolves into a denied range, by any of its addresses.
      {"", "127.0.0.0/8", "localhost", Decision::NeedAddresses, addresses({"::1", "127.0.0.1"}),
       Decision::Deny, "\"localhost\" resolves to 127.0.0.1, in the deny list entry \"127.0.0.0/8\""},
      {"", "::1", "localhost", Decision::NeedAddresses, addresses({"::1", "127.0.0.1"}), Decision::Deny},
      {"", "127.0.0.0/8", "web.example", Decision::NeedAddresses, addresses({"192.0.2.1"}), Decision::Allow},
      {"", "10.0.0.0/8", "web.example", Decision::NeedAddresses, addresses({"::ffff:10.9.9.9"}),
       Decision::Deny},
      // An allow list: only what it admits.
      {"*.lab.example,192.0.2.0/24", "", "ci.lab.example", Decision::Allow, {}, Decision::Allow},
      {"*.lab.example,192.0.2.0/24", "", "192.0.2.200", Decision::Allow, {}, Decision::Allow},
      {"*.lab.example,192.0.2.0/24",
       "",
       "198.51.100.1",
       Decision::Deny,
       {},
       Decision::Deny,
       "\"198.51.100.1\" is not in the allow list"},
      // A name not listed passes when every address of it lies in an allowed range.
      {"*.lab.example,192.0.2.0/24", "", "other.example", Decision::NeedAddresses, addresses({"192.0.2.5"}),
       Decision::Allow},
      {"*.lab.example,192.0.2.0/24", "", "other.example", Decision::NeedAddresses,
       addresses({"192.0.2.5", "198.51.100.1"}), Decision::Deny},
      {"*.lab.example,192.0.2.0/24", "", "other.example", Decision::NeedAddresses, {}, Decision::Deny},
      {"only.example",
       "",
       "other.example",
       Decision::Deny,
       {},
       Decision::Deny,
       "\"other.example\" is not in the allow list"},
      {"2001:db8::/32", "", "[2001:db8:1::1]", Decision::Allow, {}, Decision::Allow},
      {"2001:db8::/32", "", "2001:db9::1", Decision::Deny, {}, Decision::Deny},
      // Deny wins over allow, by name and by address.
      {"*.lab.example", "bad.lab.example", "bad.lab.example", Decision::Deny, {}, Decision::Deny},
      {"*.lab.example", "10.0.0.0/8", "db.lab.example", Decision::NeedAddresses, addresses({"10.1.1.1"}),
       Decision::Deny},
      {"*.lab.example", "10.0.0.0/8", "db.lab.example", Decision::NeedAddresses, addresses({"192.0.2.1"}),
       Decision::Allow},
      {"10.0.0.0/8", "10.9.0.0/16", "10.9.1.1", Decision::Deny, {}, Decision::Deny},
      {"10.0.0.0/8", "10.9.0.0/16", "10.8.1.1", Decision::Allow, {}, Decision::Allow},
      // A host with bytes a log line must not carry comes out escaped.
      {"", "", "a\"b", Decision::Allow, {}, Decision::Allow},
      {"x.example",
       "",
       "a\nb\"",
       Decision::Deny,
       {},
       Decision::Deny,
       "\"a\\nb\\\"\" is not in the allow list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("allow=") + c.allow + " deny=" + c.deny + " host=" + c.host);
    const DestinationPolicy p = policy(c.allow, c.deny);
    auto before = p.judge(c.host);
    EXPECT_EQ(name(before.decision), std::string(name(c.before)));
    auto after = p.judge(c.host, c.resolved);
    EXPECT_EQ(name(after.decision), std::string(name(c.after)));
    EXPECT_EQ(after.reason.empty(), c.after != Decision::Deny) << after.reason;
    EXPECT_NE(after.reason.find(c.reason), std::string::npos) << after.reason;
    EXPECT_EQ(after.reason.find('\n'), std::string::npos) << after.reason;
  }
}

TEST(DestinationPolicy, BadEntriesAreNamed) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* message;
  };
  const Case cases[] = {
      {"10.0.0.0/33", "",
       "allow list: \"10.0.0.0/33\" is not a host name, a *.domain wildcard or an address range"},
      {"", "good.example, ::1/129", "deny list: \"::1/129\" is not"},
      {"", "10.0.0/8", "\"10.0.0/8\""},
      {"example.com:443", "", "\"example.com:443\""},
      {"*", "", "\"*\""},
      {"*.", "", "\"*.\""},
      {"a..b", "", "\"a..b\""},
      {"", "http://x.example", "\"http://x.example\""},
      {"10.0.0.0/", "", "\"10.0.0.0/\""},
      {"10.0.0.0/8x", "", "\"10.0.0.0/8x\""},
      {"host\x01name", "", "\"host\\x01name\""},
  };
  for (const auto& c : cases) {
    auto parsed = DestinationPolicy::parse(c.allow, c.deny);
    ASSERT_FALSE(parsed) << c.allow << c.deny;
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos) << parsed.error().message();
  }
  // Blanks around entries and empty entries are no entries.
  auto loose = DestinationPolicy::parse(" a.example , ,10.0.0.0/8 ", ",");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_FALSE(loose->empty());
  EXPECT_EQ(loose->judge("a.example").decision, Decision::Allow);
  auto none = DestinationPolicy::parse(" , ", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DestinationGuard, TellsEachHostOnceInBoundedMemory) {
  std::vector<std::string> lines;
  DestinationGuard guard(policy("", "*.example"), [&](const std::string& line) { lines.push_back(line); });
  guard.refused("a.example", "\"a.example\" matches the deny list entry \"*.example\"");
  guard.refused("A.EXAMPLE.", "again");
  guard.refused("b.example", "other");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Destination refused: \"a.example\" matches the deny list entry \"*.example\"");
  EXPECT_EQ(lines[1], "Destination refused: other");

  FirstSeen seen(2);
  EXPECT_TRUE(seen.first("x"));
  EXPECT_FALSE(seen.first("x"));
  EXPECT_TRUE(seen.first("y"));
  EXPECT_TRUE(seen.first("z"));  // forgets x, the oldest
  EXPECT_FALSE(seen.first("z"));
  EXPECT_TRUE(seen.first("x"));
}

}  // namespace
}  // namespace netio
