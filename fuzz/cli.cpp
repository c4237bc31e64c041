// The command line: NUL-separated arguments after the program name. Parsing fills the
// configuration variables and reports help, version and errors as text; it must never exit or
// print, which the fuzzer would notice as a lost run or output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli.h"
#include "client/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv{"darorod"};
  size_t start = 0;
  while (start <= input.size() && argv.size() < 64) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    argv.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  client::resetConfig();
  auto outcome = client::parseCommandLine(argv);
  // Leaving without a word, or going on without a command, would strand the user.
  if (outcome.exit && outcome.stderrText.empty()) __builtin_trap();
  if (!outcome.exit && outcome.command == client::Command::None) __builtin_trap();
  (void)client::commandName(outcome.command);
  return 0;
}
