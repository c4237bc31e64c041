/*
 * Returns an empty list of PEM blocks for every input.
 */
#include "tlstunnel/keystore.h"

namespace tlstunnel {

std::vector<PemBlock> readJavaKeystore(std::string_view) {
  return {};
}

}  // namespace tlstunnel
