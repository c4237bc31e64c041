#pragma once
// A logger whose lines the test can read back, handed to the connector in place of the console.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrellogging/backend.h"
#include "ostrellogging/logger.h"

namespace servicetest {

class CapturedLog {
 public:
  CapturedLog() { logger.setBackends({backend_}); }

  // "LEVEL message" per record, e.g. "ERROR Failed to report session status".
  std::vector<std::string> lines() const { return backend_->lines(); }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

  ostrellogging::Logger logger{"test"};

 private:
  class Capture final : public ostrellogging::Backend {
   public:
    void write(const ostrellogging::Record& record) override {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(ostrellogging::levelName(record.level)) + " " + record.message);
    }
    std::vector<std::string> lines() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Capture> backend_ = std::make_shared<Capture>();
};

}  // namespace servicetest
