#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "ostrellogging/level.h"

namespace ostrellogging {

// What a record carries beside its message, for outputs that keep it apart (JSON lines). Each holds
// a value the message already shows, never more: the fields add no text a line did not have.
struct Fields {
  std::string channel;   // the channel's name, as its lines show it (its port number)
  std::string tunnelId;  // the session's tunnel ID
  std::string error;     // the text of the error the line reports
};

// One log record: every installed output formats the same record, so time and id agree.
struct Record {
  Level level;
  uint64_t id;  // process-wide sequence number, from 1
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields{};
};

// "%{color}%{time:15:04:05.000} %{level:.6s} %{id:03x} >%{color:reset} %{message}"
std::string formatConsoleLine(const Record& r);
// "%{time:15:04:05.000} %{level:.6s} %{id:03x} > %{message}"
std::string formatFileLine(const Record& r);
// One JSON object per line, the same on the console and in the file:
// {"time":"2006-01-02T15:04:05.000Z","level":"NOTICE","seq":1,"msg":"...",<fields that are set>}
std::string formatJsonLine(const Record& r);

}  // namespace ostrellogging
