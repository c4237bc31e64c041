#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "ostrellogging/record.h"

namespace ostrellogging {

// An output: formats a record into one line and writes the whole line under its own lock, so
// lines from concurrent threads never mix.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void write(const Record& record) = 0;
};

// Console: coloured text; File: plain text; Json: one JSON object per line, for either.
enum class LineFormat { Console, File, Json };
std::string formatLine(LineFormat format, const Record& record);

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

// The log file, by name, so that it can be opened again under that name once logrotate has moved
// it away. Each line goes whole to the descriptor in use when it is written: a reopen while other
// threads log neither loses nor repeats one.
class FileBackend final : public Backend {
 public:
  // Truncates the file, or creates it readable by its owner only (it holds the tunnel ID). A file
  // that cannot be opened is not reported: the output then writes nothing until a reopen succeeds.
  FileBackend(std::string path, LineFormat format);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;
  void write(const Record& record) override;
  // Opens the name again, appending (never truncating: logrotate may have created it already, or
  // the rotation may not have happened at all); on failure the old descriptor stays in use.
  common::Error reopen();
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const LineFormat format_;
  std::mutex mutex_;
  int fd_;
};

}  // namespace ostrellogging
