#pragma once
// A host and a TCP port, as the tunnel's three ends (local proxy, SSH server, remote listen) name them.
#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace reversessh {

struct Endpoint {
  std::string Host;
  int64_t Port = 0;

  std::string String() const { return fmt::format("{}:{}", Host, Port); }
};

}  // namespace reversessh
