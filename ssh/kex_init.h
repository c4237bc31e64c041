#pragma once
// SSH_MSG_KEXINIT (RFC 4253 section 7.1): what each side offers, and the client's choice from
// both lists.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "ssh/fields.h"
#include "ssh/transport.h"

namespace ssh {

constexpr uint8_t kMsgKexInit = 20;

// Markers in the key exchange list, never chosen as a method.
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

struct KexInit {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kex, hostKeys;
  std::vector<std::string> ciphersOut, ciphersIn, macsOut, macsIn;  // client to server, server to client
  std::vector<std::string> compressionOut{"none"}, compressionIn{"none"};
  std::vector<std::string> languagesOut, languagesIn;
  bool firstKexPacketFollows = false;
};

// The payload, message number first.
Bytes buildKexInit(const KexInit& init);
common::Result<KexInit> parseKexInit(ByteView payload);

// Our KEXINIT as the client: the settings' lists (implemented names only, defaults where empty),
// and on the first exchange the markers for ext-info and strict key exchange.
KexInit clientKexInit(const TransportSettings& settings, bool firstExchange);

// The client's choice (RFC 4253 section 7.1: the first of the client's names that the server also
// offers), the MACs skipped for AEAD ciphers. An error names the list without a common name.
common::Result<NegotiatedAlgorithms> negotiate(const KexInit& client, const KexInit& server);

// True when the server's guessed key exchange packet must be ignored: its guess of the method or
// of the host key algorithm was not what was negotiated.
bool serverGuessWrong(const KexInit& server, const NegotiatedAlgorithms& chosen);

}  // namespace ssh
