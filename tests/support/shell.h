// Running programs and handling files from tests that drive whole programs
// (cupsd, lpadmin, ipptool, the Printer Application) through the shell.
#ifndef WPLXNET_TESTS_SUPPORT_SHELL_H_
#define WPLXNET_TESTS_SUPPORT_SHELL_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/timing.h"

namespace testing_support {

struct ShellOutput {
  int status = -1;
  std::string text;  // stdout and stderr
};

// Runs a shell command line; arguments are quoted by the caller.
inline ShellOutput Shell(const std::string& command) {
  ShellOutput out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.text.append(chunk, n);
  int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// One shell word, whatever the text holds.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Stops a process the test started: SIGTERM, then SIGKILL after graceMs.
inline void StopProcess(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  bool gone = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, graceMs, 50);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

inline bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own, made from a mkdtemp pattern and removed with
// everything in it when the test ends, on every path.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string pattern) : path_(std::move(pattern)) {
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::filesystem::path path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_support

#endif  // WPLXNET_TESTS_SUPPORT_SHELL_H_
