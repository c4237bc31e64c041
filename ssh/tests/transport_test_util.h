#pragma once
// Small helpers of the transport's tests: hex, random bytes, and asyncssh as the independent
// party (asyncssh_packets.py).
#include <openssl/rand.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "ssh/fields.h"
#include "testsupport/subprocess.h"

namespace ssh::testing {

inline std::string hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

inline Bytes randomBytes(std::size_t size) {
  Bytes out(size);
  if (size > 0) RAND_bytes(out.data(), static_cast<int>(size));
  return out;
}

inline nlohmann::json askAsyncssh(const nlohmann::json& request) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("request.json")) << request.dump();
  const auto result = testsupport::runProcess(
      {"/usr/bin/python3", std::string(DAROROD_SOURCE_DIR) + "/ssh/tests/asyncssh_packets.py",
       dir.file("request.json")},
      {{"PYTHONWARNINGS", "ignore"}});
  if (result.status != 0) throw std::runtime_error("asyncssh_packets.py failed: " + result.err);
  return nlohmann::json::parse(result.out);
}

}  // namespace ssh::testing
