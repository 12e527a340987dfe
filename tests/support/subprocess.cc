/*
 * Starts a program with its standard streams redirected, collects what it writes, and ends it by
 * force when time runs out. Process::Start leaves the parent's ends of the streams in the object,
 * and it must have returned true before Wait is called. ReadOutput is the one place that moves
 * output into the two strings and Reap the one that records the exit, so waiting means alternating
 * between them. RunProgram strings these steps together for a single run.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace wplx::test {

namespace {

// The -1 marks the descriptor as closed, so a second call does nothing and cannot close a number
// that has since been given to another file.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The environment of this process with options' entries added or replaced.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& e : extra) {
      // Only the names up to the first '=' are compared, so an extra PATH=/x replaces PATH but
      // leaves PATHS alone.
      if (e.substr(0, e.find('=')) == name) replaced = true;
    }
    if (!replaced) merged.push_back(text);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    // Reap blocks here, but SIGKILL has already gone out, so the wait ends and no zombie stays
    // behind.
    Reap(true);
  }
  CloseFd(&stdinFd_);
  CloseFd(&outFd_);
  CloseFd(&errFd_);
}

bool Process::Start(const ProcessOptions& options, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program";
    return false;
  }
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int errChild = -1;
  // O_CLOEXEC keeps these descriptors out of the program; the copies that dup2 makes at 0, 1 and 2
  // do not carry the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || (options.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0)) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (options.stderrTerminal) {
    // The parent keeps the master side and reads it like a pipe, while the program sees a terminal
    // on its stderr. O_NOCTTY keeps it from becoming this process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      *error = std::string("pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    errChild = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errChild < 0) {
      *error = std::string("pseudo-terminal: ") + std::strerror(errno);
      close(master);
      return false;
    }
    errPipe[0] = master;
  } else {
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    // On both paths errChild is now the child's side of stderr and errPipe[0] the parent's, so the
    // code below need not tell them apart.
    errChild = errPipe[1];
  }
  // A child that is gone must not take the test down when it is written to.
  signal(SIGPIPE, SIG_IGN);
  int netns = -1;
  if (!options.netnsPath.empty()) {
    // Opened before fork, so that a bad path is reported in error and not just as an exit code.
    netns = open(options.netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
      *error = "cannot open " + options.netnsPath + ": " + std::strerror(errno);
      return false;
    }
  }
  // Everything the child needs is made before fork: after it, in a process
  // with other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> environment = MergedEnvironment(options.env);
  std::vector<char*> argv, envp;
  // These pointers lead into options.argv and environment, so neither may change before execve.
  // The null entry added last marks the end of each list.
  for (const std::string& word : options.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // setns moves only the calling thread, which is the only one the child has after fork. Exit
    // code 126 stands for a failed switch, 127 for a failed execve.
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(options.stdinPipe ? inPipe[0] : devNull, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errChild, STDERR_FILENO);
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across execve, and SIGPIPE was set to be ignored above; without
    // the reset the program would inherit that.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &defaults, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  if (netns >= 0) close(netns);
  // As long as the parent held the child's ends, reading would not reach end of file after the
  // program is gone.
  close(outPipe[1]);
  close(errChild);
  if (options.stdinPipe) {
    close(inPipe[0]);
    stdinFd_ = inPipe[1];
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  return true;
}

// True only when every byte was taken, which for empty data holds at once. With SIGPIPE ignored
// since Start, a program that no longer reads shows up as a failed write and gives false.
bool Process::WriteStdin(const std::string& data) {
  size_t written = 0;
  while (written < data.size() && stdinFd_ >= 0) {
    ssize_t n = write(stdinFd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return written == data.size();
}

void Process::CloseStdin() { CloseFd(&stdinFd_); }

void Process::Signal(int signalNumber) {
  // The number of a reaped process may already belong to another one, so nothing is sent after
  // exited_ is set.
  if (pid_ > 0 && !exited_) kill(pid_, signalNumber);
}

void Process::Reap(bool block) {
  if (pid_ <= 0 || exited_) return;
  int status = 0;
  // With WNOHANG waitpid gives 0 while the process still runs, and the fields stay as they are.
  pid_t got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (got != pid_) return;
  exited_ = true;
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
}

void Process::ReadOutput(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) {
    // With both streams closed this only sleeps, which keeps Wait from spinning while the program
    // runs on.
    poll(nullptr, 0, timeoutMs);
    return;
  }
  if (poll(fds, 2, timeoutMs) <= 0) return;
  std::string* sinks[2] = {&out_, &err_};
  int* owners[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    // poll skips a negative descriptor and clears its revents, so a closed stream drops out while
    // the other goes on. A hang-up without data still goes on to read, which then reports the end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of the pipe, or EIO once the terminal's other side is closed.
      CloseFd(owners[i]);
    }
  }
}

void Process::Drain(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end && (outFd_ >= 0 || errFd_ >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The clock may pass end after the loop's check, and a negative timeout would make poll wait
    // without limit.
    ReadOutput(static_cast<int>(std::max<int64_t>(left.count(), 0)));
  }
}

bool Process::Wait(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited_ && std::chrono::steady_clock::now() < end) {
    // Reading between looks at the exit keeps the program from blocking on a full pipe.
    ReadOutput(20);
    Reap(false);
  }
  if (!exited_) {
    kill(pid_, SIGKILL);
    Reap(true);
    return false;
  }
  // What the program wrote before it ended, up to a second more.
  auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // A process the program started may still hold the streams open, so end of file may not come and
  // the time limit is needed.
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < drainEnd) {
    ReadOutput(50);
  }
  CloseFd(&outFd_);
  CloseFd(&errFd_);
  return true;
}

RunResult RunProgram(const ProcessOptions& options, int timeoutMs, const std::string* stdinData) {
  RunResult result;
  Process process;
  ProcessOptions withInput = options;
  // Overrides the caller's choice: no stdinData means /dev/null, while an empty string gives a
  // pipe that is closed at once.
  withInput.stdinPipe = stdinData != nullptr;
  std::string error;
  if (!process.Start(withInput, &error)) {
    // A failed start puts its reason where the program's stderr would be, with finished false and
    // exitCode -1.
    result.err = error;
    return result;
  }
  if (stdinData != nullptr) {
    process.WriteStdin(*stdinData);
    process.CloseStdin();
  }
  result.finished = process.Wait(timeoutMs);
  result.exitCode = process.exitCode();
  result.out = process.out();
  result.err = process.err();
  return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line feed, so "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a".
    start = end + 1;
  }
  return lines;
}

}  // namespace wplx::test
