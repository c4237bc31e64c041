#pragma once
// CA certificates the user adds to the system roots (--cacert, DAROROD_CA_FILE), typically the CA
// of a TLS-inspecting proxy. They are trusted for the service requests, the probes, PAC downloads
// and the standard proxy's TLS upstreams; never for the node tunnels, which trust only the
// session's CA.
#include <openssl/x509.h>

#include <string>

#include "common/error.h"

namespace trustroots {

// Reads a PEM file of one or more certificates and keeps them for addExtraCas, replacing any
// loaded before. Loaded once at start-up, before any connection. An unreadable file, or one without
// a single certificate, is an error that names the path (never the contents).
common::Error loadExtraCas(const std::string& path);

// Adds the loaded certificates to `store`, next to whatever it already trusts. Safe from any thread.
void addExtraCas(X509_STORE* store);

bool haveExtraCas();

// Forgets the loaded certificates (tests load several files in one process).
void clearExtraCas();

}  // namespace trustroots
