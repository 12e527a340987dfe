/*
 * Builds a private network for tests by running the ip program: a host namespace holds one bridge
 * per subnet, and each printer gets a namespace of its own, joined to a bridge by a veth pair. The
 * first ip command that fails in a TestNetwork sets error_, and its later building steps are then
 * skipped, so a caller may check once at the end. Names carry the process id, which lets a later
 * process find and delete what a killed one left. Code enters a namespace by path, for the length
 * of a scope or on a separate thread.
 */
#include "support/test_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace wplx::test {
namespace {

const char* IpProgram() {
  static const char* const kCandidates[] = {"/usr/sbin/ip", "/sbin/ip",
                                            "/usr/bin/ip", "/bin/ip"};
  for (const char* path : kCandidates) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Gives networks made by the same process different names, even when they exist at the same time.
std::atomic<int> networksMade{0};

// The process id in a name made by this fixture, or 0.
pid_t PidOfName(const std::string& name) {
  const std::string prefix = TestNetwork::kPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  pid_t pid = 0;
  size_t i = prefix.size();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
  }
  // At least one digit is needed, with an x right behind the digits: after the prefix, "123x0h"
  // gives 123, while "x0" and "123" give 0.
  if (i == prefix.size() || i >= name.size() || name[i] != 'x') return 0;
  return pid;
}

}  // namespace

std::string NetworkUnavailableReason() {
  // Being static, the probe runs once per process and later calls return the same text; empty
  // means the tests can run.
  static const std::string reason = [] {
    if (::geteuid() != 0) {
      return std::string(
          "discovery tests build network namespaces and need root");
    }
    if (IpProgram() == nullptr) {
      return std::string("discovery tests need the iproute2 `ip` program");
    }
    std::string errors;
    if (RunIp({"netns", "list"}, &errors) != 0) {
      return "`ip netns` is unavailable here: " + errors;
    }
    // Root in a container may still lack the right to make namespaces.
    const std::string probe = std::string(TestNetwork::kPrefix) +
                              std::to_string(::getpid()) + "xprobe";
    if (RunIp({"netns", "add", probe}, &errors) != 0) {
      return "`ip netns add` fails here: " + errors;
    }
    // The probe's name has the form PidOfName reads, so if this process dies before the delete, a
    // later one can clear it away.
    RunIp({"netns", "delete", probe});
    return std::string();
  }();
  return reason;
}

// Runs ip without a shell, so arguments need no quoting. Gives its exit code, or 127 when it could
// not be run or did not exit normally. errors is written only after the child is reaped, and then
// on success too.
int RunIp(const std::vector<std::string>& args, std::string* errors) {
  const char* program = IpProgram();
  if (program == nullptr) return 127;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 127;
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
    }
    ::dup2(pipeFds[1], 2);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (devNull >= 0) ::close(devNull);
  std::string text;
  char chunk[256];
  for (;;) {
    // Stderr is read to its end before waitpid, since a child blocked on a full pipe would not
    // exit.
    ssize_t got = ::read(pipeFds[0], chunk, sizeof(chunk));
    if (got > 0) {
      text.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipeFds[0]);
  // After a failed fork no write end is left open, so the loop above has ended at once.
  if (child < 0) return 127;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (errors != nullptr) *errors = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

NamespaceScope::NamespaceScope(const std::string& namespacePath) {
  // A network namespace belongs to a thread, and /proc/self would show that of the main thread.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) return;
  const int target = ::open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return;
  entered_ = ::setns(target, CLONE_NEWNET) == 0;
  ::close(target);
}

NamespaceScope::~NamespaceScope() {
  if (entered_) {
    // A thread left in the wrong namespace would do its later work there unnoticed, so the process
    // ends instead. The scope must be dropped on the thread that made it, as setns acts on the
    // caller.
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();
  }
  if (original_ >= 0) ::close(original_);
}

bool RunInNamespace(const std::string& namespacePath,
                    const std::function<void()>& fn) {
  bool entered = false;
  // The caller's own thread never changes namespace. Because of the join, fn has finished on
  // return and may use the caller's locals, but an exception leaving it would terminate the
  // process.
  std::thread worker([&] {
    NamespaceScope scope(namespacePath);
    if (!scope.ok()) return;
    entered = true;
    fn();
  });
  worker.join();
  return entered;
}

void RemoveLeftoverNamespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return;
  // Names are collected first and deleted after the directory is closed, so the listing does not
  // change while it is read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t pid = PidOfName(name);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, means it
    // may be alive, and its namespace stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  // Deleting a namespace takes every link inside it along.
  for (const std::string& name : stale) RunIp({"netns", "delete", name});
}

TestNetwork::TestNetwork() {
  RemoveLeftoverNamespaces();
  // In process 4321 the first network's names go on after the prefix with 4321x0: 4321x0h for the
  // host, 4321x0p0 for the first printer.
  base_ = std::string(kPrefix) + std::to_string(::getpid()) + "x" +
          std::to_string(networksMade.fetch_add(1));
  host_ = NewNamespace("h");
  // A new namespace starts with its loopback interface down.
  if (!host_.empty()) Ip({"-n", host_, "link", "set", "lo", "up"});
}

TestNetwork::~TestNetwork() {
  // Printer hosts first: their veth peers go with them.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    RunIp({"netns", "delete", *it});
  }
}

bool TestNetwork::Ip(const std::vector<std::string>& args) {
  if (!error_.empty()) return false;
  std::string errors;
  if (RunIp(args, &errors) == 0) return true;
  // Not empty even when ip printed nothing, which is what makes later calls stop.
  error_ = "ip";
  for (const std::string& arg : args) error_ += " " + arg;
  error_ += ": " + errors;
  return false;
}

std::string TestNetwork::NewNamespace(const std::string& role) {
  const std::string name = base_ + role;
  if (!Ip({"netns", "add", name})) return "";
  // Recorded only once ip has made it, so the destructor deletes no name that was never created.
  made_.push_back(name);
  return name;
}

int TestNetwork::AddSubnet(const std::string& hostCidr) {
  // AddDownInterface draws from the same counter, so bridge names do not repeat within the host.
  // The number returned is what AddHostAlias and AddPrinterHost turn back into a bridge name.
  const int n = bridges_++;
  const std::string bridge = "br" + std::to_string(n);
  if (!Ip({"-n", host_, "link", "add", bridge, "type", "bridge"}) ||
      !Ip({"-n", host_, "addr", "add", hostCidr, "broadcast", "+", "dev",
           bridge}) ||
      !Ip({"-n", host_, "link", "set", bridge, "up"})) {
    return -1;
  }
  return n;
}

bool TestNetwork::AddHostAlias(int subnet, const std::string& cidr,
                               int alias) {
  const std::string bridge = "br" + std::to_string(subnet);
  return Ip({"-n", host_, "addr", "add", cidr, "broadcast", "+", "dev", bridge,
             "label", bridge + ":" + std::to_string(alias)});
}

int TestNetwork::AddDownInterface(const std::vector<std::string>& cidrs) {
  const int n = bridges_++;
  const std::string bridge = "br" + std::to_string(n);
  // No "link set up" follows, so the interface has its addresses but stays down. Labels count from
  // 1: br2:1, br2:2.
  if (!Ip({"-n", host_, "link", "add", bridge, "type", "bridge"})) return -1;
  for (size_t i = 0; i < cidrs.size(); ++i) {
    if (!Ip({"-n", host_, "addr", "add", cidrs[i], "dev", bridge, "label",
             bridge + ":" + std::to_string(i + 1)})) {
      return -1;
    }
  }
  return n;
}

std::string TestNetwork::AddPrinterHost(int subnet, const std::string& cidr) {
  const std::string printer = NewNamespace("p" + std::to_string(ports_));
  if (printer.empty()) return "";
  // The printer's namespace and its host-side port share a number, p0 with v0, so ports_ advances
  // only here.
  const std::string port = "v" + std::to_string(ports_++);
  const std::string bridge = "br" + std::to_string(subnet);
  // The peer is created directly inside the printer's namespace, so every printer can call its
  // interface eth0 without a clash.
  if (!Ip({"-n", host_, "link", "add", port, "type", "veth", "peer", "name",
           "eth0", "netns", printer}) ||
      !Ip({"-n", host_, "link", "set", port, "master", bridge, "up"}) ||
      !Ip({"-n", printer, "addr", "add", cidr, "broadcast", "+", "dev",
           "eth0"}) ||
      !Ip({"-n", printer, "link", "set", "eth0", "up"}) ||
      !Ip({"-n", printer, "link", "set", "lo", "up"})) {
    return "";
  }
  // ip keeps named namespaces as files in this directory, so the path can go straight to
  // NamespaceScope or RunInNamespace.
  return "/run/netns/" + printer;
}

}  // namespace wplx::test
