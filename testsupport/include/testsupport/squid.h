#pragma once
// squid as a test peer on a stock machine.
#include <string>

#include "testsupport/subprocess.h"

namespace testsupport {

// A "hosts_file" line for squid.conf naming a hosts file in `dir` that maps localhost to 127.0.0.1.
// squid keeps a single address per name from /etc/hosts (on a stock machine ::1 for localhost) and
// does not fall back to the next, while the test servers behind it listen on 127.0.0.1.
std::string squidHostsFileLine(const TempDir& dir);

}  // namespace testsupport
