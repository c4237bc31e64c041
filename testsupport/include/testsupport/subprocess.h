#pragma once
// Runs a program to completion with captured output, for tests that check a real process.
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// argv[0] is the program path; `env` entries are added to (or replace) the current environment;
// `cwd` empty keeps the current directory.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");

std::string readFile(const std::string& path);
// This process's environment with `env` added or replacing entries, as NAME=value strings.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env);
// argv/envp form of `strings` (which must outlive the result), ending in nullptr.
std::vector<char*> cStringArray(std::vector<std::string>& strings);
// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
