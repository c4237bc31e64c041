#pragma once
// How the program authenticates to the outgoing proxy. Basic is what the proxy gets unless the
// user asks for another scheme; Any lets the proxy's Proxy-Authenticate offers decide, strongest
// first (Negotiate, NTLM, Basic).
#include <optional>
#include <string_view>

namespace proxydetect {

enum class ProxyAuth { Basic, Negotiate, Ntlm, Any };

// The flag's words, case-insensitive; nullopt for anything else.
constexpr std::optional<ProxyAuth> parseProxyAuth(std::string_view text) {
  auto equals = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (equals("basic")) return ProxyAuth::Basic;
  if (equals("negotiate")) return ProxyAuth::Negotiate;
  if (equals("ntlm")) return ProxyAuth::Ntlm;
  if (equals("any")) return ProxyAuth::Any;
  return std::nullopt;
}

constexpr std::string_view proxyAuthName(ProxyAuth auth) {
  switch (auth) {
    case ProxyAuth::Basic:
      return "basic";
    case ProxyAuth::Negotiate:
      return "negotiate";
    case ProxyAuth::Ntlm:
      return "ntlm";
    case ProxyAuth::Any:
      return "any";
  }
  return "basic";
}

}  // namespace proxydetect
