// Runs the standard forward proxy alone for the benchmark script: proxy_bench_server PORT.
// Raises the descriptor limit so that ten thousand idle connections fit.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "forwardproxy/forward_proxy.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto proxy = forwardproxy::createForwardProxy({});
  if (auto err = proxy.listen("127.0.0.1", std::atoi(argv[1]))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  for (;;) pause();
}
