/*
 * Runs a child process for a test and polls a loopback port until the peer answers. pid_ ties the
 * methods together: it is positive from a successful spawn until the child is reaped, and -1
 * otherwise, which turns signal() and stop() into no-ops.
 */
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

#include "loopback_address.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace testsupport {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& logPath) {
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp = cStringArray(envStrings);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = cStringArray(args);

  const std::string out = logPath.empty() ? "/dev/null" : logPath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so stderr is duplicated only after stdout points at the
  // log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // A failed spawn throws nothing: pid_ stays -1 and running() reports false.
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  stop();
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Once reaped, the PID may be reused by the kernel, so it is forgotten before anything can
    // signal it.
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::signal(int sig) {
  // The guard matters because kill() with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // With the default grace of 3000 ms this polls at most about 150 times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait blocks only until the kernel has ended the child, and
  // leaves no zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a new socket, since one whose connect() failed cannot portably be reused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopbackV4(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace testsupport
