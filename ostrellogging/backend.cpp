#include "ostrellogging/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrellogging {
namespace {

// Write errors are ignored: logging must never take the program down.
void writeAll(int fd, const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string formatLine(LineFormat format, const Record& record) {
  switch (format) {
    case LineFormat::Console:
      return formatConsoleLine(record);
    case LineFormat::File:
      return formatFileLine(record);
    case LineFormat::Json:
      return formatJsonLine(record);
  }
  return formatFileLine(record);
}

FdBackend::FdBackend(int fd, bool ownsFd, LineFormat format) : fd_(fd), ownsFd_(ownsFd), format_(format) {}

FdBackend::~FdBackend() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

void FdBackend::write(const Record& record) {
  if (fd_ < 0) return;
  const std::string line = formatLine(format_, record);
  std::lock_guard lock(mutex_);
  writeAll(fd_, line);
}

// The user's process and its background copy write the same file, each truncating it at its start:
// appending makes every line land after the other process's, where a private offset would overwrite
// them or leave a hole of NUL bytes behind. An existing file keeps the mode its owner gave it.
FileBackend::FileBackend(std::string path, LineFormat format)
    : path_(std::move(path)),
      format_(format),
      fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {}

FileBackend::~FileBackend() {
  if (fd_ >= 0) ::close(fd_);
}

void FileBackend::write(const Record& record) {
  const std::string line = formatLine(format_, record);
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) writeAll(fd_, line);
}

common::Error FileBackend::reopen() {
  // Opened outside the lock: lines keep going to the old descriptor meanwhile.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return common::errorf("open {}: {}", path_, std::strerror(errno));
  int old = fd;
  {
    std::lock_guard lock(mutex_);
    std::swap(old, fd_);
  }
  if (old >= 0) ::close(old);
  return {};
}

}  // namespace ostrellogging
