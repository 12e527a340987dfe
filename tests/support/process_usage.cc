/*
 * Measures the calling process through /proc/self and its resource limits, and runs a function in
 * a forked child whose string result comes back over a pipe. The memory readers share one parser
 * of the status file, and resetting the peak changes what the peak reader reports next. The child
 * runner reads until end of file or the deadline and then reaps the child, whose exit status can
 * overrule the text it sent.
 */
#include "support/process_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace testing_support {
namespace {

// The key includes the colon, so it matches a whole field name. strtoll skips the blanks and stops
// at the unit: "VmRSS:    5120 kB" gives 5120.
int64_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t keyLength = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, keyLength, key) == 0) {
      return std::strtoll(line.c_str() + keyLength, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Leaves out "." and ".."; descriptors are listed by number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

int64_t ResidentKiB() { return StatusKiB("VmRSS:"); }
int64_t PeakResidentKiB() { return StatusKiB("VmHWM:"); }

bool ResetPeakResident() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

int64_t RaiseDescriptorLimit(int64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (static_cast<int64_t>(limit.rlim_cur) >= wanted) return static_cast<int64_t>(limit.rlim_cur);
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  if (limit.rlim_max < limit.rlim_cur) limit.rlim_max = limit.rlim_cur;  // root only
  // Without the right to lift the hard limit, the soft one goes up to it instead. The limits are
  // read again first, because the struct holds the refused values. With wanted 100000 and a hard
  // limit of 4096 the result is 4096, so callers must compare it with wanted.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  }
  return static_cast<int64_t>(limit.rlim_cur);
}

std::string RunInChild(const std::function<std::string()>& body, int timeoutMs) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string result;
    // An exception that got past here would unwind the child's copy of the parent's stack.
    try {
      result = body();
    } catch (...) {
      result = "the child threw";
    }
    size_t done = 0;
    while (done < result.size()) {
      ssize_t n = ::write(pipeFds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // Read reports end of file only when no write end is open, hence the close above.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd entry{pipeFds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides that
    // time is up.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // Must come before waitpid, which would block for as long as the body runs.
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, since the kill above would otherwise be reported as a death by signal.
  if (timedOut) return "the child did not finish in time";
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child exited with " + std::to_string(WEXITSTATUS(status));
  return text;
}

}  // namespace testing_support
