// Cost of one PAC evaluation as the PAC routing proxy pays it on a cache miss: a fresh engine,
// loading a 10 KB script and calling FindProxyForURL. Prints the mean time per evaluation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "proxydetect/pac_eval.h"

namespace {

// A PAC script of about 10 KB shaped like a corporate one: many domain rules, network checks
// and shell patterns before the default answer.
std::string corporatePac() {
  std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (isPlainHostName(host) || dnsDomainIs(host, '.intranet.example')) return 'DIRECT';\n";
  for (int i = 0; script.size() < 10 * 1024 - 200; ++i) {
    script += fmt::format(
        "  if (shExpMatch(host, '*.team{0}.example.com') || dnsDomainIs(host, '.unit{0}.example.org'))\n"
        "    return 'PROXY proxy{1}.example.com:8080; DIRECT';\n",
        i, i % 7);
  }
  script +=
      "  if (isInNet(host, '10.0.0.0', '255.0.0.0')) return 'DIRECT';\n"
      "  return 'PROXY fallback.example.com:3128';\n"
      "}\n";
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (iterations <= 0) iterations = 2000;
  const std::string script = corporatePac();
  // An IP literal keeps name resolution out of the measurement.
  const std::string host = "192.0.2.10";

  auto check = proxydetect::evaluatePac(script, host);
  if (check.stage != proxydetect::PacEvalResult::Stage::Done) {
    std::fprintf(stderr, "evaluation failed: %s\n", check.text.c_str());
    return 1;
  }
  auto perEvaluation = [&](const std::string& text) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) proxydetect::evaluatePac(text, host);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           iterations;
  };
  // The fixed part (engine, helper functions) against the full cost with the 10 KB script.
  double minimal = perEvaluation("function FindProxyForURL(url, host) { return 'DIRECT'; }");
  double full = perEvaluation(script);
  std::printf(
      "pac_eval: %d evaluations each; minimal script %.1f us, %zu-byte script %.1f us per evaluation "
      "(answer: %s)\n",
      iterations, minimal, script.size(), full, check.text.c_str());
  return 0;
}
