#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "ostrellogging/record.h"

namespace ostrellogging {

// An output: formats a record into one line and writes the whole line under its own lock, so
// lines from concurrent threads never mix.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void write(const Record& record) = 0;
};

enum class LineFormat { Console, File };

// Writes to a file descriptor it does not own (standard output) or owns (the log file).
// An fd of -1 writes nothing: a log file that could not be opened is silently skipped.
class FdBackend final : public Backend {
 public:
  FdBackend(int fd, bool ownsFd, LineFormat format);
  ~FdBackend() override;
  FdBackend(const FdBackend&) = delete;
  FdBackend& operator=(const FdBackend&) = delete;
  void write(const Record& record) override;

 private:
  std::mutex mutex_;
  int fd_;
  bool ownsFd_;
  LineFormat format_;
};

}  // namespace ostrellogging
