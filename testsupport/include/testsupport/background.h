#pragma once
// A real peer for tests (sshd, openssl s_server, squid, a Python emulator ...): started in the
// background, stopped by its PID when the object goes away. Never kill anything by name.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class BackgroundProcess {
 public:
  // stdout and stderr go to `logPath` when given, else to /dev/null.
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    const std::string& logPath = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `grace`; reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Sends a signal without waiting.
  void signal(int sig);

 private:
  int pid_ = -1;
};

// Polls until something accepts TCP connections on 127.0.0.1:port.
// Generous: peers written in Python start slowly on a loaded 2-core machine.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
// A loopback port for a peer that needs one on its command line: below the ephemeral range, free
// now, and reserved for the rest of this process so that no other test process is handed it.
int freePort();

}  // namespace testsupport
