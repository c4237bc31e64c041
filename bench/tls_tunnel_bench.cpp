// Runs one TLS tunnel until killed, for tls_tunnel_bench.sh.
// Usage: tls_tunnel_bench LISTEN_PORT NODE_HOST NODE_PORT KEYSTORE_FILE CA_FILE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "tlstunnel/tunnel.h"

namespace {
// Bytes come back unchanged because of binary mode; a file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT NODE_HOST NODE_PORT KEYSTORE_FILE CA_FILE\n", argv[0]);
    return 2;
  }
  tlstunnel::GTunnel params;
  params.ListenPort = argv[1];
  params.TargetHost = argv[2];
  params.TargetPort = argv[3];
  params.Tunnel.KeyCert = common::base64Encode(readAll(argv[4]));
  params.Tunnel.RootCa = common::base64Encode(readAll(argv[5]));
  // Host "node" and port "8443" give "node:8443".
  params.Channel.TargetAddress = params.TargetHost + ":" + params.TargetPort;
  params.Channel.ListenPort = params.ListenPort;
  // On success this callback never returns, so RunTunnel stays inside it until a signal ends the
  // process.
  params.Callback = [](tlstunnel::GTunnel&, const common::Error& err) -> common::Error {
    if (err) {
      std::fprintf(stderr, "tunnel did not start: %s\n", err.text().c_str());
      return err;
    }
    std::printf("listening\n");
    // Piped stdout is block-buffered, and the endless wait below would leave the line unsent.
    std::fflush(stdout);
    // pause() returns after a handled signal, hence the loop.
    for (;;) pause();
  };
  return tlstunnel::RunTunnel(params) ? 1 : 0;
}
