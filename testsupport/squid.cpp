/*
 * Writes a small hosts file and returns the squid.conf line that points to it.
 */
#include "testsupport/squid.h"

#include <fstream>

namespace testsupport {

std::string squidHostsFileLine(const TempDir& dir) {
  const std::string path = dir.file("hosts");
  std::ofstream(path) << "127.0.0.1 localhost\n";
  return "hosts_file " + path + "\n";
}

}  // namespace testsupport
