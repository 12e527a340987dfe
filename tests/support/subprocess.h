// Runs a program the way a user would: arguments, environment, standard
// input, and its output and exit code read back. Optionally inside a
// network namespace, or with stderr on a pseudo-terminal.
#ifndef WPLXNET_TESTS_SUPPORT_SUBPROCESS_H_
#define WPLXNET_TESTS_SUPPORT_SUBPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace wplx::test {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value", added or replacing
  std::string netnsPath;          // a /run/netns path to run in, or empty
  bool stdinPipe = false;         // else stdin is /dev/null
  bool stderrTerminal = false;    // stderr on a pseudo-terminal
};

class Process {
 public:
  Process() = default;
  ~Process();  // kills and reaps a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Start(const ProcessOptions& options, std::string* error);
  bool WriteStdin(const std::string& data);
  void CloseStdin();
  void Signal(int signalNumber);
  // Reads output until the process has exited and its output is drained,
  // at most timeoutMs; then kills it (SIGKILL) and gives false.
  bool Wait(int timeoutMs);
  // Reads what output is there for up to timeoutMs, without waiting for
  // the exit (keeps the pipes from filling).
  void Drain(int timeoutMs);

  bool exited() const { return exited_; }
  // The exit code; -1 when killed by a signal.
  int exitCode() const { return exitCode_; }
  int termSignal() const { return termSignal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Reap(bool block);
  void ReadOutput(int timeoutMs);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
  std::string out_;
  std::string err_;
};

struct RunResult {
  bool finished = false;  // exited within the time limit
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs to the end (or kills after timeoutMs); stdinData is written and
// closed when given.
RunResult RunProgram(const ProcessOptions& options, int timeoutMs,
                     const std::string* stdinData = nullptr);

// Lines of text, without their line feeds (an unterminated last one too).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace wplx::test

#endif  // WPLXNET_TESTS_SUPPORT_SUBPROCESS_H_
