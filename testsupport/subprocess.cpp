/*
 * Runs a child process and collects its exit status and output. runProcess sends stdout and stderr
 * to files in a TempDir, so a child with much output cannot block on a full pipe, and reads them
 * with readFile after the child has ended. environmentWith and cStringArray build the arrays for
 * posix_spawn; their pointers borrow from string vectors that must stay alive and unchanged until
 * the spawn.
 */
#include "testsupport/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
  // Keyed by name, so an entry of `env` replaces an inherited one: PATH=/bin inherited and PATH=/x
  // given yield just PATH=/x.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  return entries;
}

std::vector<char*> cStringArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "darorod-test-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which the destructor checks
  // before it removes anything.
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& cwd) {
  TempDir dir;
  const std::string outPath = dir.file("stdout"), errPath = dir.file("stderr");

  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp = cStringArray(envStrings);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = cStringArray(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  ProcessResult result;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn shows as status -1 with empty output.
  if (rc != 0) return result;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  // A child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace testsupport
