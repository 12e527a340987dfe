// An isolated IPv4 network for discovery tests: a namespace for the
// library's host and one per simulated printer host, joined by veth pairs
// to bridges inside the host namespace. Only 198.51.100.0/24 and
// 203.0.113.0/24 are used; nothing is created in the namespace the test
// process started in, and everything made is removed when the network is
// destroyed (and, for runs that were killed, by the next network made).
#ifndef WPLXNET_TESTS_SUPPORT_TEST_NETWORK_H_
#define WPLXNET_TESTS_SUPPORT_TEST_NETWORK_H_

#include <functional>
#include <string>
#include <vector>

namespace wplx::test {

// Why namespace tests cannot run here (not root, no `ip netns`), or empty.
std::string NetworkUnavailableReason();

// Runs the iproute2 `ip` program with these arguments (no shell). Returns
// its exit status, 127 when it could not run; its error output goes to
// *errors when given.
int RunIp(const std::vector<std::string>& args, std::string* errors = nullptr);

// Switches the calling thread into a network namespace (a /run/netns path)
// and back to the one it was in when destroyed. Sockets created meanwhile
// belong to the entered namespace for good.
class NamespaceScope {
 public:
  explicit NamespaceScope(const std::string& namespacePath);
  ~NamespaceScope();
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;
  bool ok() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// Runs fn on a new thread that has entered the namespace, and waits for it.
// false when the namespace could not be entered (fn did not run).
bool RunInNamespace(const std::string& namespacePath,
                    const std::function<void()>& fn);

class TestNetwork {
 public:
  // Creates the host namespace, with its loopback up. Check ok().
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // /run/netns path of the library's host namespace.
  std::string HostNamespace() const { return "/run/netns/" + host_; }

  // A bridge "brN" in the host namespace carrying hostCidr (for instance
  // "198.51.100.1/29") with its broadcast address. Returns N, or -1.
  int AddSubnet(const std::string& hostCidr);

  // A further address on subnet's bridge, listed as its own interface entry
  // under the label "brN:alias".
  bool AddHostAlias(int subnet, const std::string& cidr, int alias);

  // A bridge "brN" that stays down, with these addresses under labels
  // brN:1, brN:2, ...: entries of the interface list that are never usable.
  int AddDownInterface(const std::vector<std::string>& cidrs);

  // A printer host on subnet: its own namespace whose "eth0" carries cidr.
  // Returns the namespace's /run/netns path, or empty.
  std::string AddPrinterHost(int subnet, const std::string& cidr);

  // Names of every namespace made, host first.
  const std::vector<std::string>& namespaces() const { return made_; }

  // Prefix of every namespace name a test process makes; the process id
  // follows it, so leftovers of dead processes can be told apart.
  static constexpr const char* kPrefix = "wplxd";

 private:
  bool Ip(const std::vector<std::string>& args);
  std::string NewNamespace(const std::string& role);

  std::string base_;
  std::string host_;
  std::vector<std::string> made_;
  int bridges_ = 0;
  int ports_ = 0;
  std::string error_;
};

// Removes namespaces named with kPrefix whose process no longer exists.
void RemoveLeftoverNamespaces();

}  // namespace wplx::test

// Skips the current test, with the reason, where namespaces cannot be made.
#define WPLX_SKIP_WITHOUT_TEST_NETWORK()                                  \
  do {                                                                    \
    const std::string wplxWhyNot = ::wplx::test::NetworkUnavailableReason(); \
    if (!wplxWhyNot.empty()) GTEST_SKIP() << wplxWhyNot;                  \
  } while (0)

#endif  // WPLXNET_TESTS_SUPPORT_TEST_NETWORK_H_
