#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "ostrellogging/level.h"

namespace ostrellogging {

// One log record: every installed output formats the same record, so time and id agree.
struct Record {
  Level level;
  uint64_t id;  // process-wide sequence number, from 1
  std::chrono::system_clock::time_point time;
  std::string message;
};

// "%{color}%{time:15:04:05.000} %{level:.6s} %{id:03x} >%{color:reset} %{message}"
std::string formatConsoleLine(const Record& r);
// "%{time:15:04:05.000} %{level:.6s} %{id:03x} > %{message}"
std::string formatFileLine(const Record& r);

}  // namespace ostrellogging
