// The PAC helper functions against the well-known PAC cases: host names, networks, shell patterns
// and calendar ranges on a fixed clock. Names resolved here are only "localhost" and literals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "proxydetect/pac_eval.h"

namespace {

// `expression` is JavaScript source placed inside String(...), and `expected` is the text of its
// value, so a boolean is written "true" and a null result "null".
struct Case {
  const char* expression;
  const char* expected;
};

// Tuesday 2026-12-15 04:30:00 GMT.
std::time_t fixedClock() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 11 is December. The seconds stay 0 from
  // the initializer, which the cases with seconds rely on.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 4;
  tm.tm_min = 30;
  // timegm reads the fields as GMT whatever TZ says, so a test that changes the zone moves local
  // time but not the instant.
  return timegm(&tm);
}

// Gives every test a known time zone and puts the process's own TZ back afterwards. The zone is
// process-wide state, so tests using this fixture must not run in parallel threads.
class PacHelpers : public ::testing::Test {
 protected:
  void SetUp() override { setTimeZone("UTC0"); }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", oldTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    // Makes the C library take up the restored value; without it the zone of the last test could
    // stay in effect.
    tzset();
  }
  void setTimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    // Changing the variable alone does not reliably reach localtime_r, which need not read TZ
    // again by itself.
    tzset();
  }

  // Evaluates each expression in its own script under the fixed clock. Failures are non-fatal and
  // name the expression, so one run reports every wrong case in a table.
  void check(const Case* begin, const Case* end) {
    proxydetect::PacEvalOptions options;
    options.clock = fixedClock;
    for (const Case* c = begin; c != end; ++c) {
      std::string script =
          std::string("function FindProxyForURL(url, host) { return String(") + c->expression + "); }";
      auto r = proxydetect::evaluatePac(script, "h", options);
      // Checked before the text so that a script error shows its message; otherwise the error text
      // would only appear as an unexpected answer.
      EXPECT_EQ(r.stage, proxydetect::PacEvalResult::Stage::Done) << c->expression << ": " << r.text;
      EXPECT_EQ(r.text, c->expected) << c->expression;
    }
  }
  // Deduces the table's length, so cases can be added without keeping a count.
  template <size_t N>
  void check(const Case (&cases)[N]) {
    check(cases, cases + N);
  }

 private:
  // Initialized when the fixture is constructed, before SetUp overwrites TZ. It must stay declared
  // above oldTz_, whose initializer reads it.
  bool hadTz_ = ::getenv("TZ") != nullptr;
  // Held as a copy because a later setenv may invalidate the pointer getenv returned. An unset TZ
  // and an empty one are told apart by hadTz_, not by this text.
  std::string oldTz_ = hadTz_ ? ::getenv("TZ") : "";
};

}  // namespace

TEST_F(PacHelpers, HostNamesAndDomains) {
  const Case cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.com')", "false"},
      {"dnsDomainIs('www.example.com', '.example.com')", "true"},
      {"dnsDomainIs('www', '.example.com')", "false"},
      {"dnsDomainIs('www.example.org', '.example.com')", "false"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
      {"localHostOrDomainIs('home.example.com', 'www.example.com')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('www.example.com')", "2"},
      {"getClientVersion()", "1.0"},
  };
  check(cases);
}

TEST_F(PacHelpers, ResolutionAndNetworks) {
  const Case cases[] = {
      {"dnsResolve('localhost')", "127.0.0.1"},
      {"dnsResolve('10.1.2.3')", "10.1.2.3"},
      {"dnsResolve('')", "null"},
      {"isResolvable('localhost')", "true"},
      {"isResolvable('')", "false"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
      {"isInNet('10.1.2.3', '10.1.2.0', '255.255.255.0')", "true"},
      {"isInNet('10.1.3.3', '10.1.2.0', '255.255.255.0')", "false"},
      {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},  // a name is resolved first
      {"isInNet('10.1.2.3', '10.0.0.0', 'bogus')", "false"},
      {"isInNet('', '0.0.0.0', '0.0.0.0')", "false"},  // unresolvable: never in any net
      {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
      // The IPv6-aware extensions.
      {"isResolvableEx('localhost')", "true"},
      {"isResolvableEx('')", "false"},
      {"dnsResolveEx('127.0.0.1')", "127.0.0.1"},
      {"dnsResolveEx('::1')", "::1"},
      {"dnsResolveEx('')", ""},
      {"typeof myIpAddressEx()", "string"},
      {"isInNetEx('198.95.249.79', '198.95.249.79/32')", "true"},
      {"isInNetEx('198.95.249.78', '198.95.249.79/32')", "false"},
      {"isInNetEx('198.95.1.1', '198.95.0.0/16')", "true"},
      {"isInNetEx('3ffe:8311:ffff:1::1', '3ffe:8311:ffff::/48')", "true"},
      {"isInNetEx('3ffe:8312::1', '3ffe:8311:ffff::/48')", "false"},
      {"isInNetEx('10.0.0.1', '10.0.0.0/33')", "false"},
      {"isInNetEx('10.0.0.1', '::/0')", "false"},  // families differ
      {"isInNetEx('10.0.0.1', '10.0.0.0')", "false"},
      {"sortIpAddressList('10.2.3.9;2001:4898:28:3:201:2ff:feea:fc14;::1;127.0.0.1;::9')",
       "::1;::9;2001:4898:28:3:201:2ff:feea:fc14;10.2.3.9;127.0.0.1"},
      {"sortIpAddressList('10.0.0.10;10.0.0.9')", "10.0.0.9;10.0.0.10"},
      {"sortIpAddressList('')", "false"},
      {"sortIpAddressList('10.0.0.1;bogus')", "false"},
  };
  check(cases);
}

// Every helper that resolves goes through an injected resolver, so a fuzzer or a test never reaches
// the system's name service; literals are still taken as they are.
TEST_F(PacHelpers, InjectedResolverAnswersEveryLookup) {
  proxydetect::PacEvalOptions options;
  std::vector<std::string> asked;
  // Returns both addresses whichever family is asked for, and nothing for other names, so
  // 'localhost' becomes unresolvable here. The family is recorded to show which helpers ask for
  // IPv4 only.
  options.resolver = [&](const std::string& host, int family) -> std::vector<std::string> {
    asked.push_back(host + (family == AF_INET ? "/4" : "/any"));
    if (host == "only.test") return {"192.0.2.7", "2001:db8::7"};
    return {};
  };
  auto r = proxydetect::evaluatePac(
      "function FindProxyForURL(u, h) { return [dnsResolve(h), dnsResolveEx(h), isResolvable('localhost'),"
      " isInNet(h, '192.0.2.0', '255.255.255.0'), dnsResolve('10.1.2.3'), dnsResolveEx('::0001')].join(); }",
      "only.test", options);
  // dnsResolve gives the one IPv4 address while dnsResolveEx joins both with a semicolon; the
  // commas come from join(). The literal '::0001' comes back in its short form.
  EXPECT_EQ(r.text, "192.0.2.7,192.0.2.7;2001:db8::7,false,true,10.1.2.3,::1");
  // Four lookups for six helper calls: the two literals ask nothing, and isInNet asks for
  // only.test again although dnsResolve already did, so answers are not reused within an
  // evaluation.
  EXPECT_EQ(asked, (std::vector<std::string>{"only.test/4", "only.test/any", "localhost/4", "only.test/4"}));
}

TEST_F(PacHelpers, ShellPatterns) {
  // A pattern must cover the whole text: '*.example.com' needs the dot, so 'example.com' fails. In
  // '*X*c' the stars have to share out 'aXbXc' so that the final c is still matched.
  const Case cases[] = {
      {"shExpMatch('http://home.netscape.com/people/ari/index.html', '*/ari/*')", "true"},
      {"shExpMatch('http://home.netscape.com/people/montulli/index.html', '*/ari/*')", "false"},
      {"shExpMatch('www.example.com', '*.example.com')", "true"},
      {"shExpMatch('example.com', '*.example.com')", "false"},
      {"shExpMatch('abc', 'a?c')", "true"},
      {"shExpMatch('ac', 'a?c')", "false"},
      {"shExpMatch('abc', 'a.c')", "false"},  // only * and ? are special
      {"shExpMatch('a(b+', 'a(b+')", "true"},
      {"shExpMatch('', '*')", "true"},
      {"shExpMatch('x', '')", "false"},
      {"shExpMatch('aXbXc', '*X*c')", "true"},
      {"shExpMatch('10.1.2.3', '10.*')", "true"},
  };
  check(cases);
}

// Fixed clock: Tuesday 2026-12-15 04:30:00 GMT; local time is GMT unless a case says otherwise.
TEST_F(PacHelpers, DayDateAndTimeRanges) {
  // Ranges whose start lies after their end wrap: 10 DEC to 5 JAN holds 15 December, 20 DEC to 10
  // JAN does not. A lone number is a day or a year by its size, as 15 and 2026 show. With hours
  // only the end is excluded, so (0, 4) fails at 04:30, but with minutes or seconds it is
  // included, so (4, 30, 4, 30) holds. Three plain numbers fit no form and give false.
  const Case cases[] = {
      {"weekdayRange('TUE', 'GMT')", "true"},
      {"weekdayRange('TUE')", "true"},
      {"weekdayRange('MON', 'FRI', 'GMT')", "true"},
      {"weekdayRange('WED', 'MON', 'GMT')", "false"},
      {"weekdayRange('SAT', 'TUE')", "true"},   // wraps round the week end
      {"weekdayRange('mon', 'fri')", "false"},  // names are upper case
      {"weekdayRange()", "false"},
      {"dateRange(15, 'GMT')", "true"},
      {"dateRange(16)", "false"},
      {"dateRange('DEC')", "true"},
      {"dateRange(2026)", "true"},
      {"dateRange(2025)", "false"},
      {"dateRange(1, 15)", "true"},
      {"dateRange(16, 31)", "false"},
      {"dateRange('NOV', 'JAN')", "true"},
      {"dateRange('JAN', 'NOV')", "false"},
      {"dateRange(1, 'DEC', 31, 'DEC')", "true"},
      {"dateRange(20, 'DEC', 10, 'JAN')", "false"},
      {"dateRange(10, 'DEC', 5, 'JAN')", "true"},
      {"dateRange('DEC', 2026, 'JAN', 2027)", "true"},
      {"dateRange('JAN', 2027, 'DEC', 2027)", "false"},
      {"dateRange(1, 'JAN', 2026, 31, 'DEC', 2026, 'GMT')", "true"},
      {"dateRange(1, 'JAN', 2027, 31, 'DEC', 2027)", "false"},
      {"dateRange(2025, 2027)", "true"},
      {"dateRange(1, 2, 3)", "false"},
      {"dateRange('XYZ')", "false"},
      {"timeRange(4, 'GMT')", "true"},
      {"timeRange(5)", "false"},
      {"timeRange(4, 5)", "true"},
      {"timeRange(0, 4)", "false"},  // up to, not including, the end hour
      {"timeRange(22, 6)", "true"},  // wraps round midnight
      {"timeRange(4, 30, 4, 30)", "true"},
      {"timeRange(4, 31, 5, 0)", "false"},
      {"timeRange(4, 29, 59, 4, 30, 0, 'GMT')", "true"},
      {"timeRange(4, 30, 1, 5, 0, 0)", "false"},
      {"timeRange(1, 2, 3)", "false"},
  };
  check(cases);
}

TEST_F(PacHelpers, LocalTimeFollowsTheTimeZoneAndGmtDoesNot) {
  // POSIX zone strings state what is added to local time to reach GMT, so the minus sign means
  // east. Local time is 04:30 + 2 h = 06:30, which is why hour 6 matches and hour 4 needs 'GMT'.
  setTimeZone("EET-2");  // two hours east of GMT
  const Case cases[] = {
      {"timeRange(6)", "true"},
      {"timeRange(4, 'GMT')", "true"},
      {"timeRange(4)", "false"},
      {"weekdayRange('TUE')", "true"},
  };
  check(cases);
  // 04:30 less five hours is 23:30 on Monday the 14th, so the local weekday and date both differ
  // from the GMT ones. Switching zones within one test also shows that a later evaluation uses the
  // new zone.
  setTimeZone("XST+5");  // five hours west: still Monday evening locally
  const Case west[] = {
      {"weekdayRange('MON')", "true"},
      {"weekdayRange('TUE', 'GMT')", "true"},
      {"dateRange(14)", "true"},
      {"dateRange(15, 'GMT')", "true"},
  };
  check(west);
}
