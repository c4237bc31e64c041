#pragma once
// State shared by the connector's source files (not part of the public interface).
#include <atomic>
#include <chrono>
#include <string>

#include "ostrellogging/logger.h"

namespace serviceconnector::detail {

// The package logger handed over by Init or Deserialize; the program logger until then.
ostrellogging::Logger& log();
void setLog(ostrellogging::Logger* logger);

// Pause before each ping; 20 s in the product, shortened by tests.
std::chrono::milliseconds pingInterval();
void setPingInterval(std::chrono::milliseconds interval);

// Decoder errors may quote the input they stopped at ("last read: '...'"), and that input can be a
// token or key material: the quote is cut before the text reaches a log line.
std::string withoutInputQuote(const std::string& decoderError);

}  // namespace serviceconnector::detail
