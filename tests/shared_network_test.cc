// Broadcast searches on a network and a host shared with others: several
// searches at once on one host, other hosts' requests and made-up answers
// on the wire, and answers that come late in the search's time.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/link.h"
#include "discovery/address_cache.h"
#include "discovery/broadcast_search.h"
#include "support/discovery_fixture.h"
#include "support/timing.h"

namespace wplx::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A packet as a printer or another host would send it.
Bytes Packet(uint16_t code, uint32_t announcedLength, const Bytes& payload = {}) {
  Bytes bytes = {'Q', 'Z', 'N', 'T', static_cast<uint8_t>(code >> 8),
                 static_cast<uint8_t>(code), 0, 0, 0, 0, 0, 0,
                 static_cast<uint8_t>(announcedLength >> 24),
                 static_cast<uint8_t>(announcedLength >> 16),
                 static_cast<uint8_t>(announcedLength >> 8),
                 static_cast<uint8_t>(announcedLength)};
  bytes.reserve(bytes.size() + payload.size());
  for (uint8_t byte : payload) bytes.push_back(byte);
  return bytes;
}

constexpr uint16_t kSearchCode = 0x0101;       // a Search request, channel class 1
constexpr uint16_t kSearchReplyCode = 0x8101;  // its answer

// A Search answer for mac at the dotted address.
Bytes SearchAnswer(const Mac& mac, const std::string& address) {
  Bytes payload = {0x00, 0x01, 0x08, 0x00, 6, 4};
  payload.insert(payload.end(), mac.begin(), mac.end());
  in_addr ip{};
  ::inet_pton(AF_INET, address.c_str(), &ip);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&ip.s_addr);
  payload.insert(payload.end(), bytes, bytes + 4);
  return Packet(kSearchReplyCode, static_cast<uint32_t>(payload.size()), payload);
}

// Another host on the test network that sends datagrams to port 8611,
// from a thread of its own, until it is stopped.
class NoiseHost {
 public:
  NoiseHost(PrinterNetwork* net, int subnet, const std::string& cidr) {
    const std::string ns = net->net().AddPrinterHost(subnet, cidr);
    if (ns.empty()) return;
    RunInNamespace(ns, [this] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    });
  }
  ~NoiseHost() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void Send(const std::string& to, const Bytes& datagram) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8611);
    ::inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    ::sendto(fd_, datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

  // Every datagram in turn, a round every periodMs, at most rounds times.
  void Keep(std::vector<std::pair<std::string, Bytes>> datagrams, int periodMs,
            int rounds) {
    running_ = true;
    thread_ = std::thread([this, datagrams = std::move(datagrams), periodMs, rounds] {
      for (int round = 0; round < rounds && running_; ++round) {
        for (const auto& [to, bytes] : datagrams) Send(to, bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      }
    });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

std::set<std::string> MacsOf(const PrinterAddress* records, int32_t count) {
  std::set<std::string> macs;
  for (int32_t i = 0; i < count; ++i) macs.insert(MacOf(records[i]));
  return macs;
}

// ---- Several searches on one host at the same moment ----------------------

enum class Runner { Threads, Processes };

struct ConcurrentCase {
  Runner runner;
  int searches;
};

class ConcurrentSearch : public ::testing::TestWithParam<ConcurrentCase> {};

struct Outcome {
  int32_t result = -9;
  int32_t found = 0;
  int64_t elapsedMs = 0;
  PrinterAddress records[8] = {};
};

constexpr uint32_t kConcurrentBudgetMs = 1000;

Outcome SearchOnce(const std::string& hostNamespace,
                   uint32_t budgetMs = kConcurrentBudgetMs) {
  Outcome outcome;
  NamespaceScope scope(hostNamespace);
  if (!scope.ok()) return outcome;
  LinkHandle handle;
  const Clock::time_point start = Clock::now();
  outcome.result = SearchByBroadcast(handle.link, nullptr, outcome.records,
                                     nullptr, 8, &outcome.found, 1, budgetMs);
  outcome.elapsedMs = MsSince(start);
  return outcome;
}

// Each search runs in a child process made with fork: the child enters the
// host namespace, waits at the start line (a pipe the parent closes), and
// writes its outcome back.
std::vector<Outcome> RunInProcesses(const std::string& hostNamespace, int count) {
  int start[2];
  if (::pipe(start) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < count; ++i) {
    int result[2];
    if (::pipe(result) != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(result[0]);
      char go;
      (void)::read(start[0], &go, 1);
      Outcome outcome = SearchOnce(hostNamespace);
      (void)::write(result[1], &outcome, sizeof outcome);
      ::_exit(0);
    }
    ::close(result[1]);
    if (pid < 0) {
      ::close(result[0]);
      break;
    }
    children.emplace_back(pid, result[0]);
  }
  ::close(start[0]);
  ::close(start[1]);  // every child sets off at once
  std::vector<Outcome> outcomes;
  for (auto [pid, fd] : children) {
    Outcome outcome;
    if (::read(fd, &outcome, sizeof outcome) != sizeof outcome) outcome = Outcome{};
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcomes.push_back(outcome);
  }
  return outcomes;
}

std::vector<Outcome> RunInThreads(const std::string& hostNamespace, int count) {
  std::vector<Outcome> outcomes(static_cast<size_t>(count));
  std::latch startLine(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      startLine.arrive_and_wait();
      outcomes[static_cast<size_t>(i)] = SearchOnce(hostNamespace);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

TEST_P(ConcurrentSearch, EverySearchFindsEveryPrinter) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  std::set<std::string> all;
  for (uint8_t host = 2; host <= 4; ++host) {
    net.AddPrinter(subnet, "198.51.100." + std::to_string(host) + "/28",
                   TestMac(1, host));
    all.insert(MacText(TestMac(1, host)));
  }
  ASSERT_TRUE(net.ok()) << net.error();

  const ConcurrentCase c = GetParam();
  const std::vector<Outcome> outcomes =
      c.runner == Runner::Threads ? RunInThreads(net.HostNamespace(), c.searches)
                                  : RunInProcesses(net.HostNamespace(), c.searches);
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(c.searches));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("search " + std::to_string(i));
    EXPECT_EQ(outcomes[i].result, 0);
    EXPECT_EQ(outcomes[i].found, 3);
    EXPECT_EQ(MacsOf(outcomes[i].records, outcomes[i].found), all);
    // One interface: 1001 ms, and none waits for another's turn past it.
    EXPECT_LT(outcomes[i].elapsedMs, 1001 + 1500);
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneHost, ConcurrentSearch,
    ::testing::Values(ConcurrentCase{Runner::Threads, 2},
                      ConcurrentCase{Runner::Threads, 4},
                      ConcurrentCase{Runner::Processes, 2},
                      ConcurrentCase{Runner::Processes, 4}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
      return std::string(info.param.runner == Runner::Threads ? "Threads" : "Processes") +
             std::to_string(info.param.searches);
    });

// A search that starts while another one of a longer budget listens is
// handed the answers to its own request, then listens on when that one ends.
TEST(ConcurrentSearchTurns, ALateSearchIsHandedItsAnswersAndOutlastsTheHolder) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2));
  // Answers 1500 ms after each broadcast: the late search's own answer
  // comes after the first search has finished listening.
  net.AddPrinter(subnet, "198.51.100.3/28", TestMac(1, 3),
                 [](sim::Config& config) { config.broadcastReplyDelayMs = 1500; });
  ASSERT_TRUE(net.ok()) << net.error();
  Outcome first;
  Outcome late;
  std::thread firstSearch([&] {
    NamespaceScope scope(net.HostNamespace());
    LinkHandle handle;
    first.result = SearchByBroadcast(handle.link, nullptr, first.records, nullptr,
                                     8, &first.found, 1, 2000);
  });
  // Not synchronisation: the late search is correct whenever it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    LinkHandle handle;
    late.result = SearchByBroadcast(handle.link, nullptr, late.records, nullptr,
                                    8, &late.found, 1, 3000);
  }
  firstSearch.join();
  const std::set<std::string> both = {"02-00-00-00-01-02", "02-00-00-00-01-03"};
  EXPECT_EQ(first.found, 2);
  EXPECT_EQ(MacsOf(first.records, first.found), both);
  EXPECT_EQ(late.found, 2);
  EXPECT_EQ(MacsOf(late.records, late.found), both);
}

// The lines of one of the host namespace's tables in /proc (net/unix,
// net/udp, net/snmp), as a thread inside it sees them.
std::vector<std::string> NamespaceTable(const std::string& hostNamespace, const char* table) {
  std::vector<std::string> lines;
  RunInNamespace(hostNamespace, [&] {
    std::ifstream file(std::string("/proc/thread-self/net/") + table);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  });
  return lines;
}

// Sockets bound to the name of the search turn: its holder's listening one,
// and one for every waiter connected to it.
int TurnSockets(const std::string& hostNamespace) {
  int count = 0;
  for (const std::string& line : NamespaceTable(hostNamespace, "unix"))
    if (line.find("@wplxnet/search-listen/8611") != std::string::npos) ++count;
  return count;
}

// Bytes waiting in the host's UDP sockets on the search port (hex 21A3).
long SearchPortQueue(const std::string& hostNamespace) {
  long queued = 0;
  for (const std::string& line : NamespaceTable(hostNamespace, "udp")) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() > 5 && local.substr(local.size() - 5) == ":21A3") {
      queued += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return queued;
}

// The host's count of datagrams that found no socket to take them.
long UdpNoPorts(const std::string& hostNamespace) {
  std::vector<std::string> names;
  for (const std::string& line : NamespaceTable(hostNamespace, "snmp")) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (names.empty()) {
      names = words;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < words.size(); ++i)
      if (names[i] == "NoPorts") return std::stol(words[i]);
  }
  return -1;
}

// A search in a child process that sets off when Go is called, can be held
// still with SIGSTOP, and is never left behind.
class SearchProcess {
 public:
  SearchProcess(const std::string& hostNamespace, uint32_t budgetMs) {
    int start[2];
    int result[2];
    if (::pipe(start) != 0) return;
    if (::pipe(result) != 0) {
      ::close(start[0]);
      ::close(start[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(start[1]);
      ::close(result[0]);
      char go;
      if (::read(start[0], &go, 1) != 1) ::_exit(1);
      Outcome outcome = SearchOnce(hostNamespace, budgetMs);
      (void)::write(result[1], &outcome, sizeof outcome);
      ::_exit(0);
    }
    ::close(start[0]);
    ::close(result[1]);
    start_ = start[1];
    result_ = result[0];
  }
  ~SearchProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
      ::waitpid(pid_, nullptr, 0);
    }
    if (start_ >= 0) ::close(start_);
    if (result_ >= 0) ::close(result_);
  }
  bool ok() const { return pid_ > 0; }
  void Go() { (void)::write(start_, "g", 1); }
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }
  // The child's outcome once it has finished.
  Outcome Finish() {
    Outcome outcome;
    if (::read(result_, &outcome, sizeof outcome) != sizeof outcome) outcome = Outcome{};
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int start_ = -1;
  int result_ = -1;
};

// An answer that comes after the holder of the turn has finished, while the
// search that waited for it has not yet gone on (held still here), still
// reaches that search: the holder hands its socket on the port over instead
// of closing it, so the answer waits there and nothing is dropped.
TEST(ConcurrentSearchTurns, AnAnswerBetweenTwoHoldersReachesTheNext) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2));
  NoiseHost latePrinter(&net, subnet, "198.51.100.9/28");
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(latePrinter.ok());
  const std::string ns = net.HostNamespace();

  // Made before any thread of this case runs, so that it forks nothing
  // more than the test itself.
  SearchProcess waiter(ns, 6000);
  ASSERT_TRUE(waiter.ok());
  Outcome first;
  // Joined on every path out of the case.
  std::jthread holder([&] { first = SearchOnce(ns, 1000); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return TurnSockets(ns) == 1; }, 5000))
      << "the first search never held the turn";
  waiter.Go();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return TurnSockets(ns) >= 2; }, 5000))
      << "the second search never came to wait";
  waiter.Pause();
  holder.join();
  ASSERT_EQ(first.found, 1);

  const long droppedBefore = UdpNoPorts(ns);
  latePrinter.Send("198.51.100.1", SearchAnswer(TestMac(1, 9), "198.51.100.9"));
  bool queued = false;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    queued = SearchPortQueue(ns) > 0;
    return queued || UdpNoPorts(ns) > droppedBefore;
  }, 5000)) << "the answer neither waited nor was dropped";
  waiter.Resume();
  const Outcome second = waiter.Finish();
  EXPECT_TRUE(queued) << "nothing listened on the port between the two holders";
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(MacsOf(second.records, second.found),
            (std::set<std::string>{"02-00-00-00-01-02", "02-00-00-00-01-09"}));
}

// Another local program that holds the turn's name and "hands over" a UDP
// socket on some other port: the waiting search does not listen there, but
// takes the turn itself once that program lets go, and finds the printer.
TEST(ConcurrentSearchTurns, AHandOverOfAnotherSocketIsNotTaken) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  // Answers late enough to come after the fake holder has gone.
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2),
                 [](sim::Config& config) { config.broadcastReplyDelayMs = 1500; });
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string ns = net.HostNamespace();

  Descriptor turn;
  Descriptor otherPort;
  {
    NamespaceScope scope(ns);
    ASSERT_TRUE(scope.ok());
    turn.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const char kName[] = "wplxnet/search-listen/8611";
    std::memcpy(name.sun_path + 1, kName, sizeof kName - 1);
    const auto nameSize =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
    ASSERT_EQ(::bind(turn.Get(), reinterpret_cast<sockaddr*>(&name), nameSize), 0);
    ASSERT_EQ(::listen(turn.Get(), 4), 0);
    otherPort.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8612);
    ASSERT_EQ(::bind(otherPort.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }
  Outcome outcome;
  std::jthread search([&] { outcome = SearchOnce(ns, 4000); });
  pollfd waiting{turn.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "the search never came to wait";
  Descriptor waiter(::accept4(turn.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(waiter.IsOpen());
  const int passed[2] = {otherPort.Get(), turn.Get()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)] = {};
  char mark = 'T';
  iovec part{&mark, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof passed);
  std::memcpy(CMSG_DATA(header), passed, sizeof passed);
  ASSERT_EQ(::sendmsg(waiter.Get(), &message, MSG_NOSIGNAL), 1);
  // Let go of everything: only the search's copies, if it kept any, remain.
  waiter.Reset();
  turn.Reset();
  otherPort.Reset();
  search.join();
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(MacsOf(outcome.records, outcome.found),
            std::set<std::string>{"02-00-00-00-01-02"});
}

// ---- Other hosts on the wire ------------------------------------------------

// Another host's own Search requests (broadcast) and datagrams that announce
// more than a datagram holds (sent to our address) come all the time; the
// one printer answers at 500 ms. With one attempt, one wait covers the
// listen, and none of that noise may use it up.
TEST(NoisyNetwork, ForeignRequestsAndOversizedAnnouncementsUseNoWait) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2),
                 [](sim::Config& config) { config.broadcastReplyDelayMs = 500; });
  NoiseHost noise(&net, subnet, "198.51.100.9/28");
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(noise.ok());
  noise.Keep({{"198.51.100.15", Packet(kSearchCode, 0)},
              {"198.51.100.1", Packet(kSearchReplyCode, 0x00100000)},
              {"198.51.100.1", Packet(kSearchReplyCode, 0xFFFFFFFFu)}},
             10, 1000);
  LinkHandle handle;
  PrinterAddress array[4] = {};
  int32_t found = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByBroadcast(handle.link, nullptr, array, nullptr, 4, &found, 1, 1000);
  }
  noise.Stop();
  EXPECT_EQ(result, 0);
  ASSERT_EQ(found, 1);
  EXPECT_EQ(MacOf(array[0]), "02-00-00-00-01-02");
}

// Made-up answers at addresses no printer can have, sent before and among
// the real ones, and the same answer many times over: the real printers are
// stored, each once, and the made-up ones not at all.
TEST(NoisyNetwork, UnusableAndRepeatedAnswersArePassedOver) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2));
  net.AddPrinter(subnet, "198.51.100.3/28", TestMac(1, 3));
  NoiseHost noise(&net, subnet, "198.51.100.9/28");
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(noise.ok());
  const Mac madeUp = {0x02, 0x00, 0x00, 0x00, 0xee, 0x01};
  std::vector<std::pair<std::string, Bytes>> spoofed;
  for (const char* address :
       {"0.0.0.0", "0.1.2.3", "255.255.255.255", "198.51.100.15", "224.0.0.1",
        "239.1.2.3", "240.0.0.1"}) {
    spoofed.push_back({"198.51.100.1", SearchAnswer(madeUp, address)});
  }
  // A copy of a real printer's answer, many times a round.
  for (int i = 0; i < 20; ++i)
    spoofed.push_back({"198.51.100.1", SearchAnswer(TestMac(1, 2), "198.51.100.2")});
  // The first round lands before the search has sent anything.
  noise.Keep(spoofed, 5, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  CacheFile cache;
  LinkHandle handle;
  PrinterAddress array[8] = {};
  int32_t found = 0;
  int32_t result;
  char ip[32] = {};
  int32_t lookup;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByBroadcast(handle.link, nullptr, array, cache.path(), 8,
                               &found, 1, 1000);
    // The lookup of a present printer is not thrown off either.
    lookup = XPRN_GetIPAddressEx(handle.link, nullptr, "02-00-00-00-01-03", ip,
                                 sizeof ip, 0, 1, 1000);
  }
  noise.Stop();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(MacsOf(array, found),
            (std::set<std::string>{"02-00-00-00-01-02", "02-00-00-00-01-03"}));
  EXPECT_EQ(lookup, 0);
  EXPECT_STREQ(ip, "198.51.100.3");
  const std::vector<CacheEntry> entries = CacheEntries(cache.Contents());
  EXPECT_EQ(entries.size(), 2u);
  for (const CacheEntry& entry : entries) EXPECT_NE(entry.mac, MacText(madeUp));
}

// ---- The budget ---------------------------------------------------------------

struct BudgetCase {
  uint32_t budgetMs;
  int interfaces;
};

class BroadcastBudget : public ::testing::TestWithParam<BudgetCase> {};

// A printer on each interface answers late in the interface's time, and
// another one's answers keep coming all through it: the search still
// returns about when its budget says, not a whole further wait later.
TEST_P(BroadcastBudget, LateAnswersDoNotStretchTheSearch) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  const BudgetCase c = GetParam();
  const uint32_t interfaceMs = InterfaceTimeMs(c.budgetMs, c.interfaces);
  PrinterNetwork net;
  std::set<std::string> expected;
  std::vector<std::unique_ptr<NoiseHost>> repeaters;
  for (int i = 0; i < c.interfaces; ++i) {
    const std::string prefix = i == 0 ? "198.51.100." : "203.0.113.";
    const int subnet = net.AddSubnet(prefix + "1/28");
    const uint8_t id = static_cast<uint8_t>(i + 1);
    net.AddPrinter(subnet, prefix + "2/28", TestMac(id, 2), [&](sim::Config& config) {
      // Late, with room left for a slow send phase and a slow printer on a
      // loaded machine; the repeater's answers come until the very end.
      config.broadcastReplyDelayMs = interfaceMs / 2;
    });
    expected.insert(MacText(TestMac(id, 2)));
    // Answers of a printer that keeps answering, all through the search.
    repeaters.push_back(std::make_unique<NoiseHost>(&net, subnet, prefix + "3/28"));
    ASSERT_TRUE(repeaters.back()->ok());
    repeaters.back()->Keep({{prefix + "1", SearchAnswer(TestMac(id, 3), prefix + "3")}},
                           50, 400);
    expected.insert(MacText(TestMac(id, 3)));
  }
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  PrinterAddress array[8] = {};
  int32_t found = 0;
  int32_t result;
  int64_t elapsed;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    const Clock::time_point start = Clock::now();
    result = SearchByBroadcast(handle.link, nullptr, array, nullptr, 8, &found, 1,
                               c.budgetMs);
    elapsed = MsSince(start);
  }
  for (auto& repeater : repeaters) repeater->Stop();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(MacsOf(array, found), expected);
  // Without the cap a late answer started one more whole wait: about twice
  // the budget. A loaded machine gets a generous margin, far below that.
  EXPECT_LT(elapsed, static_cast<int64_t>(c.budgetMs) + 700) << "budget " << c.budgetMs;
}

INSTANTIATE_TEST_SUITE_P(Budgets, BroadcastBudget,
                         ::testing::Values(BudgetCase{1000, 1}, BudgetCase{4000, 2}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                           return "Budget" + std::to_string(info.param.budgetMs) + "Over" +
                                  std::to_string(info.param.interfaces);
                         });

// ---- The cache file under load ------------------------------------------------

std::string CacheMacFor(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "02-00-00-%02x-%02x-%02x", 0xc0 | ((n >> 16) & 0x0f),
                (n >> 8) & 0xff, n & 0xff);
  return text;
}

// 5000 answers for made-up MACs while a search listens, into a file that
// has room for 100 more entries: the file stops at its bound, the entries
// a host relies on (the printer's own, far down the file) are kept and
// brought up to date, and the answers the file refused are counted.
TEST(CacheUnderLoad, AFloodOfMadeUpAnswersCannotPassTheBound) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2));
  NoiseHost noise(&net, subnet, "198.51.100.9/28");
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(noise.ok());
  const int before = static_cast<int>(kMaxCacheEntries) - 100;
  constexpr int kPrinterLine = 1000;
  CacheFile cache;
  {
    std::string content;
    content.reserve(static_cast<size_t>(before) * 576);
    for (int n = 0; n < before; ++n) {
      content += n == kPrinterLine ? CacheLine(MacText(TestMac(1, 2)), "198.51.100.99", "UNICAST")
                                   : CacheLine(CacheMacFor(n), "10.1.1.1", "UNICAST");
    }
    cache.Write(content);
  }
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int n = 0; n < 5000 && !stop; ++n) {
      const Mac madeUp = {0x02, 0x00, 0x00, 0xee, static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
      noise.Send("198.51.100.1", SearchAnswer(madeUp, "198.51.100.9"));
      if (n % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  LinkHandle handle;
  std::vector<PrinterAddress> array(8192);
  int32_t count = 0;
  int32_t result;
  int64_t elapsed;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    const Clock::time_point start = Clock::now();
    result = XPRN_SearchPrintersEx(handle.link, array.data(), cache.path(), 8192,
                                   &count, 0, 1, 2000);
    elapsed = MsSince(start);
  }
  stop = true;
  flood.join();
  ASSERT_EQ(result, 0);
  int32_t madeUp = 0;
  bool printer = false;
  for (int32_t i = 0; i < count; ++i) {
    if (MacOf(array[static_cast<size_t>(i)]) == MacText(TestMac(1, 2))) printer = true;
    else ++madeUp;
  }
  EXPECT_TRUE(printer);
  ASSERT_GT(madeUp, 100) << "too few of the flood's datagrams came through to fill the file";
  const std::string after = cache.Contents();
  EXPECT_EQ(after.size(), static_cast<size_t>(kMaxCacheEntries) * 576);
  EXPECT_EQ(after.substr(static_cast<size_t>(kPrinterLine) * 576, 576),
            CacheLine(MacText(TestMac(1, 2)), "198.51.100.2", "BROADCAST"));
  EXPECT_EQ(after.substr(0, 576), CacheLine(CacheMacFor(0), "10.1.1.1", "UNICAST"));
  EXPECT_EQ(handle.link->cacheDrops, madeUp - 100);
  EXPECT_EQ(handle.link->cacheDropStatus, kCacheFull);
  int32_t reason = -1;
  EXPECT_EQ(XPRN_GetLastReason(handle.link, &reason, nullptr), 0);
  EXPECT_EQ(reason, XPRN_REASON_CACHE_FILE) << "the search says it could not record everything";
  // Recording thousands of answers costs one pass over the file per
  // thousand, not one per answer.
  EXPECT_LT(elapsed, 2001 + 3000);
}

// Another process holds the cache file locked while a search runs.
class LockingProcess {
 public:
  explicit LockingProcess(const char* path) {
    int locked[2];
    if (::pipe(locked) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(locked[0]);
      ::close(release_[1]);
      int fd = ::open(path, O_RDWR);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      if (::write(locked[1], &ok, 1) != 1) ::_exit(2);
      char command = 0;
      // 'w': hold it 1200 ms more, then let go; end of pipe: let go now.
      if (::read(release_[0], &command, 1) == 1 && command == 'w') {
        ::usleep(1200 * 1000);
      }
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release_[0]);
    char ok = 0;
    holding_ = pid_ > 0 && ::read(locked[0], &ok, 1) == 1 && ok == 'y';
    ::close(locked[0]);
  }
  ~LockingProcess() { LetGo(); }
  bool holding() const { return holding_; }
  void LetGoIn1200Ms() {
    const char command = 'w';
    (void)::write(release_[1], &command, 1);
  }
  void LetGo() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool holding_ = false;
};

struct LockCase {
  const char* name;
  bool letGoDuringSearch;
};

class CacheLockedBySomeoneElse : public ::testing::TestWithParam<LockCase> {};

// Let go a little after the listen ends, the search waits and records both
// printers; held throughout, the search still returns both and says that
// the file took neither.
TEST_P(CacheLockedBySomeoneElse, TheSearchWaitsOrSaysWhatWasDropped) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/28");
  net.AddPrinter(subnet, "198.51.100.2/28", TestMac(1, 2));
  net.AddPrinter(subnet, "198.51.100.3/28", TestMac(1, 3));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  const std::string content = CacheLine("02-00-00-00-00-77", "10.0.0.77", "UNICAST");
  cache.Write(content);
  LockingProcess holder(cache.path());
  ASSERT_TRUE(holder.holding());
  LinkHandle handle;
  PrinterAddress array[8] = {};
  int32_t count = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    if (GetParam().letGoDuringSearch) holder.LetGoIn1200Ms();
    result = XPRN_SearchPrintersEx(handle.link, array, cache.path(), 8, &count, 0, 1, 1000);
  }
  holder.LetGo();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(MacsOf(array, count),
            (std::set<std::string>{"02-00-00-00-01-02", "02-00-00-00-01-03"}));
  const std::vector<CacheEntry> entries = CacheEntries(cache.Contents());
  int32_t reason = -1;
  EXPECT_EQ(XPRN_GetLastReason(handle.link, &reason, nullptr), 0);
  if (GetParam().letGoDuringSearch) {
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(handle.link->cacheDrops, 0);
    EXPECT_EQ(reason, XPRN_REASON_NONE);
  } else {
    EXPECT_EQ(cache.Contents(), content);
    EXPECT_EQ(handle.link->cacheDrops, 2);
    EXPECT_EQ(handle.link->cacheDropStatus, kCacheBusy);
    EXPECT_EQ(reason, XPRN_REASON_CACHE_FILE);
  }
}

INSTANTIATE_TEST_SUITE_P(Lock, CacheLockedBySomeoneElse,
                         ::testing::Values(LockCase{"LetGoAfterTheListen", true},
                                           LockCase{"HeldThroughout", false}),
                         [](const ::testing::TestParamInfo<LockCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace wplx::test
