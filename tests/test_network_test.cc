// The namespace network that the discovery tests run on: packets cross it,
// nothing leaves it, and nothing of it outlives its test.
#include "support/test_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/discovery_fixture.h"

namespace wplx::test {
namespace {

bool NamespaceExists(const std::string& name) {
  return ::access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

sockaddr_in Address(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(TestNetwork, BroadcastReachesPrinterHostAndReplyComesBack) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  TestNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/29");
  const std::string printer = net.AddPrinterHost(subnet, "198.51.100.2/29");
  ASSERT_TRUE(net.ok()) << net.error();

  std::promise<void> bound;
  std::string heardFrom;
  std::atomic<bool> answered{false};
  std::thread responder([&] {
    NamespaceScope scope(printer);
    if (!scope.ok()) {
      bound.set_value();
      return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Address("0.0.0.0", 8611);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    bound.set_value();
    // Every ping is answered (a pong may be lost like a ping), until the
    // other side has its answer or 10 s have passed.
    for (int waits = 0; waits < 50 && !answered.load(); ++waits) {
      if (!WaitReadable(fd, 200)) continue;
      char buf[16] = {};
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from),
                 &len);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      heardFrom = text;
      ::sendto(fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  });
  bound.get_future().wait();

  std::string answer;
  ASSERT_TRUE(RunInNamespace(net.HostNamespace(), [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in broadcast = Address("198.51.100.7", 8611);
    // Sent again every 200 ms until the answer comes: a fresh link may
    // still drop the first one on a busy machine.
    for (int tries = 0; tries < 50 && answer.empty(); ++tries) {
      ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&broadcast),
               sizeof(broadcast));
      if (WaitReadable(fd, 200)) {
        char buf[16] = {};
        ::recv(fd, buf, sizeof(buf) - 1, 0);
        answer = buf;
      }
    }
    answered = true;
    ::close(fd);
  }));
  responder.join();
  EXPECT_EQ(heardFrom, "198.51.100.1");
  EXPECT_EQ(answer, "pong");
}

TEST(TestNetwork, NothingIsRoutedOutsideTheSubnets) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  TestNetwork net;
  net.AddSubnet("203.0.113.1/29");
  ASSERT_TRUE(net.ok()) << net.error();
  int error = 0;
  ASSERT_TRUE(RunInNamespace(net.HostNamespace(), [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in outside = Address("192.0.2.1", 8611);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&outside),
                  sizeof(outside)) != 0) {
      error = errno;
    }
    ::close(fd);
  }));
  EXPECT_EQ(error, ENETUNREACH);
}

TEST(TestNetwork, RemovesWhatItMadeAndLeftoversOfDeadRuns) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  // A namespace named as a killed earlier run would have left it.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string leftover =
      std::string(TestNetwork::kPrefix) + std::to_string(dead) + "x0h";
  // Test networks of other processes running now sweep such leftovers
  // too, and one may remove the name while `ip netns add` is still making
  // it: a few tries, then it stands.
  std::string errors;
  int added = -1;
  for (int attempt = 0; attempt < 20 && added != 0; ++attempt) {
    added = RunIp({"netns", "add", leftover}, &errors);
  }
  ASSERT_EQ(added, 0) << errors;
  // Gone on every way out of this test, also when a check below fails.
  struct RemoveLeftover {
    const std::string& name;
    ~RemoveLeftover() {
      if (NamespaceExists(name)) RunIp({"netns", "delete", name});
    }
  } removeLeftover{leftover};

  std::vector<std::string> made;
  {
    TestNetwork net;
    const int subnet = net.AddSubnet("198.51.100.9/29");
    net.AddPrinterHost(subnet, "198.51.100.10/29");
    ASSERT_TRUE(net.ok()) << net.error();
    made = net.namespaces();
    EXPECT_FALSE(NamespaceExists(leftover));
  }
  ASSERT_EQ(made.size(), 2u);
  for (const std::string& name : made) EXPECT_FALSE(NamespaceExists(name));
}

// A killed run leaves its cache file behind; the next run's first cache
// file takes it away, and its own goes when dropped.
TEST(DiscoveryFixture, RemovesCacheFilesOfDeadRuns) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string leftover =
      "/tmp/wplx-discovery-" + std::to_string(dead) + "-0.cache";
  // Written, not checked for afterwards: a discovery test running now in
  // another process sweeps such leftovers too, and may be first.
  {
    std::ofstream out(leftover);
    ASSERT_TRUE(out << "left behind\n") << leftover;
  }
  std::string own;
  {
    CacheFile cache;
    own = cache.path();
    EXPECT_NE(::access(leftover.c_str(), F_OK), 0) << leftover;
    EXPECT_EQ(::access(own.c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(own.c_str(), F_OK), 0);
  ::unlink(leftover.c_str());
}

}  // namespace
}  // namespace wplx::test
