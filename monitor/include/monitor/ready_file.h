#pragma once
// The ready file: a small JSON document that appears, complete, once the session is up, for
// scripts that wait for a file rather than poll an address.
#include <optional>
#include <string>

#include "common/error.h"

namespace monitor {

struct ReadyInfo {
  std::string tunnelId;
  long pid = 0;
  std::optional<std::string> apiAddress;  // null when the API is not served
  std::string proxyAddress;
};

std::string readyJson(const ReadyInfo& info);

// Writes a temporary file beside `path` and renames it over `path`, so a reader sees either no
// file or the whole document.
common::Error writeReadyFile(const std::string& path, const ReadyInfo& info);

// Removes the file; safe to call from the last steps of the process (no allocation).
void removeReadyFile(const char* path);

}  // namespace monitor
