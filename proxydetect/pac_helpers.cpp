// The PAC helper functions. Name resolution, interface addresses, address arithmetic, pattern
// matching and the clock are native; the calendar rules are script code over a native clock.
//
// Every native function reads its arguments first, does its work in plain C++ functions whose
// objects are gone when they return, and pushes its answer last: an engine error unwinds by
// longjmp, which must not skip a destructor.
#include <arpa/inet.h>
#include <duktape.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pac_engine.h"

namespace proxydetect {
namespace {

// --- plain C++ work -------------------------------------------------------------------------

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int size() const { return family == AF_INET ? 4 : 16; }
};

bool parseIp(const std::string& text, IpAddress& out) {
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

std::string ipText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, addr, buf, sizeof buf)) return {};
  return buf;
}

// Addresses of `host` in resolver order, without duplicates; family AF_UNSPEC for both. The wait
// is credited to the engine's deadline.
std::vector<std::string> resolve(const std::string& host, int family, PacEngineState& state) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  if (state.resolver) {
    // An address literal needs no resolver, as with the system's; the hook sees only names.
    IpAddress literal;
    if (parseIp(host, literal) && (family == AF_UNSPEC || literal.family == family)) {
      return {ipText(literal.family, literal.bytes.data())};
    }
    return state.resolver(host, family);
  }
  struct Credit {
    PacEngineState& state;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~Credit() { state.creditResolverWait(std::chrono::steady_clock::now() - started); }
  } credit{state};
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    std::string text;
    if (ai->ai_family == AF_INET) {
      text = ipText(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      text = ipText(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeaddrinfo(list);
  return out;
}

// Addresses of the interfaces that are up, loopback excluded, in interface order.
std::vector<std::string> interfaceAddresses(bool withIpv6) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    std::string text;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      text = ipText(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr);
    } else if (withIpv6 && ifa->ifa_addr->sa_family == AF_INET6) {
      text = ipText(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
    }
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ';';
    out += p;
  }
  return out;
}

bool prefixMatches(const IpAddress& a, const IpAddress& net, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// isInNet: the host (an IPv4 literal, else resolved to IPv4) masked against pattern and mask.
bool inNet(const std::string& host, const std::string& pattern, const std::string& mask,
           PacEngineState& state) {
  IpAddress p, m, a;
  if (inet_pton(AF_INET, pattern.c_str(), p.bytes.data()) != 1) return false;
  if (inet_pton(AF_INET, mask.c_str(), m.bytes.data()) != 1) return false;
  std::string ip = host;
  if (inet_pton(AF_INET, ip.c_str(), a.bytes.data()) != 1) {
    auto addrs = resolve(host, AF_INET, state);
    if (addrs.empty() || inet_pton(AF_INET, addrs.front().c_str(), a.bytes.data()) != 1) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if ((a.bytes[i] & m.bytes[i]) != (p.bytes[i] & m.bytes[i])) return false;
  }
  return true;
}

// isInNetEx: an address literal against "address/prefix-length" of the same family.
bool inNetEx(const std::string& address, const std::string& prefix) {
  auto slash = prefix.find('/');
  if (slash == std::string::npos) return false;
  IpAddress a, net;
  if (!parseIp(address, a) || !parseIp(prefix.substr(0, slash), net) || a.family != net.family) return false;
  std::string lenText = prefix.substr(slash + 1);
  if (lenText.empty() || lenText.size() > 3 || !std::all_of(lenText.begin(), lenText.end(), ::isdigit))
    return false;
  int bits = std::stoi(lenText);
  if (bits > a.size() * 8) return false;
  return prefixMatches(a, net, bits);
}

// sortIpAddressList: IPv6 before IPv4, each in ascending numeric order; false for an empty list
// or any entry that is not an address literal.
bool sortList(const std::string& list, std::string& out) {
  std::vector<std::pair<IpAddress, std::string>> entries;
  std::string_view rest = list;
  while (true) {
    auto semi = rest.find(';');
    std::string item(rest.substr(0, semi));
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    IpAddress ip;
    if (!parseIp(item, ip)) return false;
    entries.emplace_back(ip, ipText(ip.family, ip.bytes.data()));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    if (x.first.family != y.first.family) return x.first.family == AF_INET6;
    return std::memcmp(x.first.bytes.data(), y.first.bytes.data(), x.first.size()) < 0;
  });
  std::vector<std::string> texts;
  for (auto& e : entries) texts.push_back(e.second);
  out = join(texts);
  return true;
}

enum class Match { No, Yes, Expired };

// Shell pattern: "*" any run, "?" one character, everything else literal. Backtracks only to the
// last star, so the work is bounded by text length times pattern length; a huge input still
// yields to the deadline.
Match shellMatch(const char* s, std::size_t sn, const char* p, std::size_t pn, PacEngineState& state) {
  std::size_t si = 0, pi = 0, starP = std::string::npos, starS = 0;
  unsigned long steps = 0;
  while (si < sn) {
    if ((++steps & 0x3fffUL) == 0 && state.pastDeadline()) return Match::Expired;
    if (pi < pn && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < pn && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (starP != std::string::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return Match::No;
    }
  }
  while (pi < pn && p[pi] == '*') ++pi;
  return pi == pn ? Match::Yes : Match::No;
}

// --- native functions -------------------------------------------------------------------------

duk_ret_t pushScratchOr(duk_context* ctx, bool have, bool nullWhenMissing) {
  auto& s = engineState(ctx).scratch;
  if (have) {
    duk_push_lstring(ctx, s.data(), s.size());
  } else if (nullWhenMissing) {
    duk_push_null(ctx);
  } else {
    duk_push_string(ctx, "");
  }
  return 1;
}

bool firstOf(const std::vector<std::string>& v, std::string& out) {
  if (v.empty()) return false;
  out = v.front();
  return true;
}
bool joinedOf(const std::vector<std::string>& v, std::string& out) {
  out = join(v);
  return !v.empty();
}

duk_ret_t nativeDnsResolve(duk_context* ctx) {
  const char* host = duk_to_string(ctx, 0);
  auto& state = engineState(ctx);
  bool found = firstOf(resolve(host, AF_INET, state), state.scratch);
  return pushScratchOr(ctx, found, true);
}

duk_ret_t nativeDnsResolveEx(duk_context* ctx) {
  const char* host = duk_to_string(ctx, 0);
  auto& state = engineState(ctx);
  bool found = joinedOf(resolve(host, AF_UNSPEC, state), state.scratch);
  return pushScratchOr(ctx, found, false);
}

duk_ret_t nativeMyIpAddress(duk_context* ctx) {
  auto& state = engineState(ctx);
  if (!firstOf(interfaceAddresses(false), state.scratch)) state.scratch = "127.0.0.1";
  return pushScratchOr(ctx, true, false);
}

duk_ret_t nativeMyIpAddressEx(duk_context* ctx) {
  auto& state = engineState(ctx);
  bool found = joinedOf(interfaceAddresses(true), state.scratch);
  return pushScratchOr(ctx, found, false);
}

duk_ret_t nativeIsInNet(duk_context* ctx) {
  const char* host = duk_to_string(ctx, 0);
  const char* pattern = duk_to_string(ctx, 1);
  const char* mask = duk_to_string(ctx, 2);
  bool result = inNet(host, pattern, mask, engineState(ctx));
  duk_push_boolean(ctx, result);
  return 1;
}

duk_ret_t nativeIsInNetEx(duk_context* ctx) {
  const char* address = duk_to_string(ctx, 0);
  const char* prefix = duk_to_string(ctx, 1);
  bool result = inNetEx(address, prefix);
  duk_push_boolean(ctx, result);
  return 1;
}

duk_ret_t nativeSortIpAddressList(duk_context* ctx) {
  const char* list = duk_to_string(ctx, 0);
  auto& state = engineState(ctx);
  bool ok = sortList(list, state.scratch);
  if (!ok) {
    duk_push_false(ctx);
    return 1;
  }
  return pushScratchOr(ctx, true, false);
}

duk_ret_t nativeShExpMatch(duk_context* ctx) {
  duk_size_t sn = 0, pn = 0;
  const char* s = duk_to_lstring(ctx, 0, &sn);
  const char* p = duk_to_lstring(ctx, 1, &pn);
  Match m = shellMatch(s, sn, p, pn, engineState(ctx));
  if (m == Match::Expired) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "execution timeout");
  duk_push_boolean(ctx, m == Match::Yes);
  return 1;
}

// [year, month 0-11, day of month, weekday 0-6 from Sunday, hour, minute, second] of the engine's
// clock, local time or (with a true argument) GMT.
duk_ret_t nativeClock(duk_context* ctx) {
  bool gmt = duk_to_boolean(ctx, 0);
  std::time_t now = engineState(ctx).now();
  std::tm tm{};
  if (gmt) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  const int fields[] = {tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_wday,
                        tm.tm_hour,        tm.tm_min, tm.tm_sec};
  duk_idx_t arr = duk_push_array(ctx);
  for (duk_uarridx_t i = 0; i < 7; ++i) {
    duk_push_int(ctx, fields[i]);
    duk_put_prop_index(ctx, arr, i);
  }
  return 1;
}

// Calendar helpers over the native clock; ES5 only. Day and month names must be upper case, and
// a last argument "GMT" switches to GMT.
constexpr const char* kScriptHelpers = R"JS(
(function (global, clock) {
  var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

  function takeGmt(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
    if (gmt) list.pop();
    return { args: list, gmt: gmt };
  }
  function between(lo, value, hi) {
    return lo <= hi ? (lo <= value && value <= hi) : (value >= lo || value <= hi);
  }
  function compare(a, b) {
    for (var i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }

  global.isPlainHostName = function (host) {
    return String(host).indexOf('.') < 0;
  };
  global.dnsDomainIs = function (host, domain) {
    host = String(host);
    domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
  };
  global.localHostOrDomainIs = function (host, hostdom) {
    host = String(host);
    hostdom = String(hostdom);
    return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
  };
  global.isResolvable = function (host) {
    return global.dnsResolve(host) !== null;
  };
  global.isResolvableEx = function (host) {
    return global.dnsResolveEx(host) !== '';
  };
  global.dnsDomainLevels = function (host) {
    return String(host).split('.').length - 1;
  };
  global.getClientVersion = function () {
    return '1.0';
  };

  global.weekdayRange = function () {
    var a = takeGmt(arguments);
    if (a.args.length < 1 || a.args.length > 2) return false;
    var first = DAYS.indexOf(a.args[0]);
    var last = a.args.length === 2 ? DAYS.indexOf(a.args[1]) : first;
    if (first < 0 || last < 0) return false;
    return between(first, clock(a.gmt)[3], last);
  };

  // Each argument is a day (1-31), a month name or a year (32 and above). One argument matches
  // that field; otherwise the first half is the start and the second half the end, both with the
  // same fields, compared from year down to day. Without a year a range may wrap round.
  global.dateRange = function () {
    var a = takeGmt(arguments);
    var n = a.args.length;
    if (n < 1 || n > 6 || (n > 1 && n % 2 !== 0)) return false;
    var fields = [];
    for (var i = 0; i < n; i++) {
      var v = a.args[i];
      if (typeof v === 'string' && MONTHS.indexOf(v) >= 0) {
        fields.push({ kind: 1, value: MONTHS.indexOf(v) });
      } else if (typeof v === 'number' && v % 1 === 0 && v >= 1) {
        fields.push(v <= 31 ? { kind: 2, value: v } : { kind: 0, value: v });
      } else {
        return false;
      }
    }
    var now = clock(a.gmt);
    var nowByKind = [now[0], now[1], now[2]];
    function key(part) {
      part = part.slice().sort(function (x, y) { return x.kind - y.kind; });
      var kinds = [], values = [];
      for (var j = 0; j < part.length; j++) {
        if (j > 0 && part[j].kind === part[j - 1].kind) return null;
        kinds.push(part[j].kind);
        values.push(part[j].value);
      }
      return { kinds: kinds, values: values };
    }
    var half = n === 1 ? 1 : n / 2;
    var lo = key(fields.slice(0, half));
    var hi = n === 1 ? lo : key(fields.slice(half));
    if (lo === null || hi === null || lo.kinds.join() !== hi.kinds.join()) return false;
    // Day and year without a month is no date anyone writes.
    if (lo.kinds.join() === '0,2') return false;
    var current = [];
    for (var k = 0; k < lo.kinds.length; k++) current.push(nowByKind[lo.kinds[k]]);
    var afterStart = compare(current, lo.values) >= 0;
    var beforeEnd = compare(current, hi.values) <= 0;
    if (compare(lo.values, hi.values) <= 0) return afterStart && beforeEnd;
    return lo.kinds[0] !== 0 && (afterStart || beforeEnd);
  };

  // timeRange(h): that hour. timeRange(h1, h2): from h1:00:00 up to, not including, h2:00:00.
  // timeRange(h1, m1, h2, m2): h1:m1:00 to h2:m2:59. timeRange(h1, m1, s1, h2, m2, s2): inclusive.
  // A start after the end wraps round midnight.
  global.timeRange = function () {
    var a = takeGmt(arguments);
    var n = a.args.length;
    for (var i = 0; i < n; i++) {
      if (typeof a.args[i] !== 'number') return false;
    }
    var t = clock(a.gmt);
    var now = t[4] * 3600 + t[5] * 60 + t[6];
    var x = a.args;
    if (n === 1) return t[4] === x[0];
    if (n === 2) {
      if (x[0] === x[1]) return false;
      return between(x[0] * 3600, now, x[1] * 3600 - 1);
    }
    if (n === 4) return between(x[0] * 3600 + x[1] * 60, now, x[2] * 3600 + x[3] * 60 + 59);
    if (n === 6) return between(x[0] * 3600 + x[1] * 60 + x[2], now, x[3] * 3600 + x[4] * 60 + x[5]);
    return false;
  };
})
)JS";

struct NativeHelper {
  const char* name;
  duk_c_function fn;
  duk_idx_t nargs;
};
constexpr NativeHelper kNativeHelpers[] = {
    {"dnsResolve", nativeDnsResolve, 1},
    {"dnsResolveEx", nativeDnsResolveEx, 1},
    {"myIpAddress", nativeMyIpAddress, 0},
    {"myIpAddressEx", nativeMyIpAddressEx, 0},
    {"isInNet", nativeIsInNet, 3},
    {"isInNetEx", nativeIsInNetEx, 2},
    {"sortIpAddressList", nativeSortIpAddressList, 1},
    {"shExpMatch", nativeShExpMatch, 2},
};

duk_ret_t compileHelpers(duk_context* ctx, void*) {
  duk_push_string(ctx, "pac-helpers");
  duk_compile_string_filename(ctx, DUK_COMPILE_EVAL, kScriptHelpers);
  duk_dump_function(ctx);
  return 1;
}

// The helper script compiled once per process: every evaluation has a fresh engine, and compiling
// the helpers anew each time would cost more than loading most PAC files. Empty when compiling
// failed; engines then compile from source.
const std::string& helperBytecode() {
  static std::once_flag once;
  static std::string bytecode;
  std::call_once(once, [] {
    duk_context* ctx = duk_create_heap_default();
    if (!ctx) return;
    if (duk_safe_call(ctx, compileHelpers, nullptr, 0, 1) == DUK_EXEC_SUCCESS) {
      duk_size_t size = 0;
      const char* data = static_cast<const char*>(duk_get_buffer_data(ctx, -1, &size));
      if (data) bytecode.assign(data, size);
    }
    duk_destroy_heap(ctx);
  });
  return bytecode;
}

}  // namespace

void installPacHelpers(duk_context* ctx) {
  for (const auto& h : kNativeHelpers) {
    duk_push_c_function(ctx, h.fn, h.nargs);
    duk_put_global_string(ctx, h.name);
  }
  const std::string& bytecode = helperBytecode();
  if (!bytecode.empty()) {
    void* buffer = duk_push_fixed_buffer(ctx, bytecode.size());
    std::memcpy(buffer, bytecode.data(), bytecode.size());
    duk_load_function(ctx);
  } else {
    duk_push_string(ctx, "pac-helpers");
    duk_compile_string_filename(ctx, DUK_COMPILE_EVAL, kScriptHelpers);
  }
  duk_call(ctx, 0);  // evaluates to the installer function
  duk_push_global_object(ctx);
  duk_push_c_function(ctx, nativeClock, 1);
  duk_call(ctx, 2);
  duk_pop(ctx);
}

}  // namespace proxydetect
