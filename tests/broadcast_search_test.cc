// The broadcast search on namespace networks with simulated printers.
#include "discovery/broadcast_search.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "core/link.h"
#include "support/discovery_fixture.h"

namespace wplx::test {
namespace {

// Compares the record's full ten bytes with a value-initialised one, so a single nonzero byte in
// either the MAC or the IPv4 address makes the result false.
bool IsZero(const PrinterAddress& record) {
  static const PrinterAddress kZero{};
  return std::memcmp(&record, &kZero, sizeof(record)) == 0;
}

// One row of the table: a budget of `budgetMs` shared by `usable` interfaces has to give a single
// interface `expectedMs`.
struct TimeCase {
  uint32_t budgetMs;
  uint32_t usable;
  uint32_t expectedMs;
};

// The rows fit a budget held between 1000 and 10000 ms per usable interface, divided by their
// number, plus one. 4000 over 5 is raised to 5000 and gives 5000 / 5 + 1 = 1001; 15000 over 2 lies
// within 2000 to 20000 and gives 7501; 0xFFFFFFFF over 16 is cut to 160000 and gives 10001.
TEST(InterfaceTime, IsTheClampedBudgetSharedPlusOne) {
  // For one interface, 999 and 10001 stand just outside the two limits and 10000 on the upper one,
  // so an off-by-one in the clamping shows.
  const TimeCase cases[] = {
      {0, 1, 1001},      {4000, 2, 2001},  {100000, 1, 10001},
      {4000, 5, 1001},   {999, 1, 1001},   {10000, 1, 10001},
      {10001, 1, 10001}, {15000, 2, 7501}, {0xFFFFFFFFu, 16, 10001},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(InterfaceTimeMs(c.budgetMs, c.usable), c.expectedMs)
        << "budget " << c.budgetMs << " over " << c.usable;
  }
}

// With no target there is no answer that can end the search early: it listens for the interface's
// whole time, collects whoever answers and returns 0.
TEST(BroadcastSearch, FindsTwoPrintersAndRecordsThem) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/29");
  sim::Printer* a = net.AddPrinter(subnet, "198.51.100.2/29", TestMac(1, 2));
  sim::Printer* b = net.AddPrinter(subnet, "198.51.100.5/29", TestMac(1, 5));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  LinkHandle handle;
  PrinterAddress array[4];
  // The 0xEE pattern tells a slot the search has zeroed from one it never touched; in an array
  // that began as zeros the two would look alike.
  std::memset(array, 0xEE, sizeof(array));
  int32_t found = 5;  // not reset by the search

  // Declared outside the block below because the namespace scope ends before the checks run.
  int32_t result;
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByBroadcast(handle.link, nullptr, array, cache.path(), 4,
                               &found, 1, 0);
  }
  const int64_t elapsed = MsSince(start);

  EXPECT_EQ(result, 0);
  // `found` is a running total, 5 + 2 = 7, and not the write index: the new records still begin at
  // slot 0.
  EXPECT_EQ(found, 7);
  // The two answers may arrive in either order, so the MACs are compared as a set, and the loop
  // after it picks the expected address by the last MAC byte of the same record.
  std::set<std::string> macs = {MacOf(array[0]), MacOf(array[1])};
  EXPECT_EQ(macs, (std::set<std::string>{"02-00-00-00-01-02",
                                         "02-00-00-00-01-05"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Ipv4Text(array[i]),
              array[i].mac[5] == 2 ? "198.51.100.2" : "198.51.100.5");
  }
  EXPECT_TRUE(IsZero(array[2])) << "the slot after the last record is zeroed";
  EXPECT_EQ(array[3].mac[0], 0xEE) << "slots beyond it are left alone";

  const std::vector<CacheEntry> entries = CacheEntries(cache.Contents());
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::string> recorded;
  for (const CacheEntry& e : entries) {
    EXPECT_EQ(e.method, "BROADCAST");
    recorded.insert(e.mac + " " + e.ip);
  }
  EXPECT_EQ(recorded, (std::set<std::string>{"02-00-00-00-01-02 198.51.100.2",
                                             "02-00-00-00-01-05 198.51.100.5"}));
  // A cache entry takes 576 bytes, so two make a file of 1152; a header, a partial entry or a
  // third one would change the size.
  EXPECT_EQ(cache.Contents().size(), 2u * 576u);

  // One Search went out, to the broadcast address, and the link is closed.
  ASSERT_EQ(a->RequestCount(sim::Command::GetNicInfo), 1u);
  EXPECT_TRUE(a->Requests(sim::Command::GetNicInfo)[0].broadcast);
  EXPECT_EQ(a->Requests(sim::Command::GetNicInfo)[0].destination,
            "198.51.100.7");
  EXPECT_EQ(b->RequestCount(sim::Command::GetNicInfo), 1u);
  EXPECT_FALSE(handle.link->datagramSocket.IsOpen());
  EXPECT_EQ(handle.link->progress.load(), 100);
  // A budget of 0 still gives the interface at least 1001 ms.
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 5000);
}

// A /29 has six host addresses; .1 goes to the subnet itself, which leaves .2 to .6 for five
// printers, two more than the array takes. Which three are stored depends on the order of arrival,
// so the test checks membership and not fixed slots.
TEST(BroadcastSearch, CapacityThreeKeepsThreeOfFiveAnswers) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.1/29");
  std::set<std::string> all;
  for (uint8_t host = 2; host <= 6; ++host) {
    net.AddPrinter(subnet, "203.0.113." + std::to_string(host) + "/29",
                   TestMac(2, host));
    all.insert(MacText(TestMac(2, host)));
  }
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  LinkHandle handle;
  PrinterAddress array[3] = {};
  int32_t found = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    // A budget of 1000 ms on one interface gives 1001 ms, the same as a budget of 0.
    result = SearchByBroadcast(handle.link, nullptr, array, cache.path(), 3,
                               &found, 1, 1000);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(found, 3);
  std::set<std::string> stored;
  for (const PrinterAddress& record : array) {
    EXPECT_TRUE(all.count(MacOf(record))) << MacOf(record);
    // The set drops duplicates, so it reaches size 3 only if no printer was stored twice.
    stored.insert(MacOf(record));
  }
  EXPECT_EQ(stored.size(), 3u) << "three different printers";
  // Only the stored three are recorded; the two dropped answers are not.
  std::set<std::string> recorded;
  for (const CacheEntry& e : CacheEntries(cache.Contents())) {
    recorded.insert(e.mac);
  }
  EXPECT_EQ(recorded, stored);
}

// The array fills on the first interface: later interfaces are still
// searched, but add nothing and record nothing, and no slot past the
// capacity is written.
TEST(BroadcastSearch, AFullArrayTakesNothingFromLaterInterfaces) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int first = net.AddSubnet("198.51.100.81/29");
  const int second = net.AddSubnet("203.0.113.81/29");
  // 82 and 83 are 0x52 and 0x53, hence the MAC endings expected below.
  net.AddPrinter(first, "198.51.100.82/29", TestMac(1, 82));
  net.AddPrinter(first, "198.51.100.83/29", TestMac(1, 83));
  sim::Printer* later = net.AddPrinter(second, "203.0.113.84/29", TestMac(2, 84));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  LinkHandle handle;
  // One slot longer than the capacity of 1 passed to the search, so that `array[1]` can show a
  // write past the capacity while still being memory the test owns. No zeroed slot follows the
  // record here: that happens only while the capacity has room for it.
  PrinterAddress array[2];
  std::memset(array, 0xEE, sizeof(array));
  int32_t found = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByBroadcast(handle.link, nullptr, array, cache.path(), 1,
                               &found, 1, 0);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(found, 1);
  const std::string stored = MacOf(array[0]);
  EXPECT_TRUE(stored == "02-00-00-00-01-52" || stored == "02-00-00-00-01-53")
      << stored;
  EXPECT_EQ(array[1].mac[0], 0xEE) << "nothing is written past the capacity";
  EXPECT_EQ(later->RequestCount(), 1u) << "the second interface is searched";
  const std::vector<CacheEntry> entries = CacheEntries(cache.Contents());
  ASSERT_EQ(entries.size(), 1u);
  // Either printer of the first subnet may win the slot; the cache has to name the same one.
  EXPECT_EQ(entries[0].mac, stored);
}

// A target turns the search into a lookup: once the printer with that MAC has answered and is
// stored, the result is 2 instead of 0 and the remaining interface is skipped.
TEST(BroadcastSearch, StopsOnceTheTargetHasAnswered) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int first = net.AddSubnet("198.51.100.1/29");
  const int second = net.AddSubnet("203.0.113.1/29");
  net.AddPrinter(first, "198.51.100.3/29", TestMac(1, 3));
  sim::Printer* later = net.AddPrinter(second, "203.0.113.3/29", TestMac(2, 3));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  PrinterAddress array[4] = {};
  int32_t found = 0;
  const Mac target = TestMac(1, 3);
  int32_t result;
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    // Two usable interfaces with 4000 ms: 2001 ms each, were they searched.
    result = SearchByBroadcast(handle.link, target.data(), array, nullptr, 4,
                               &found, 1, 4000);
  }
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(MacOf(array[0]), "02-00-00-00-01-03");
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.3");
  EXPECT_EQ(later->RequestCount(), 0u) << "the second interface is not searched";
  // 1800 lies below the 2001 ms the first interface was given, so this passes only if the answer
  // cut the listening short.
  EXPECT_LT(elapsed, 1800) << "the first interface's time is not used up";
  // Progress still ends at 100, although one interface was left out.
  EXPECT_EQ(handle.link->progress.load(), 100);
}

TEST(BroadcastSearch, SearchesEachInterfaceInTurnWithProgress) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int first = net.AddSubnet("198.51.100.9/29");
  const int second = net.AddSubnet("203.0.113.17/29");
  net.AddPrinter(first, "198.51.100.10/29", TestMac(1, 10));
  net.AddPrinter(second, "203.0.113.20/29", TestMac(2, 20));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  // The cancel check takes no arguments, so it gets at the link through `sampledLink`.
  // `seenProgress` is not local to this test either and must start empty, since its whole content
  // is compared below.
  sampledLink = handle.link;
  seenProgress.clear();
  // The size in bytes of the option value, as `XPRN_Config` expects it; `everyTime` is a
  // `uint32_t`.
  const int32_t four = 4;
  uint32_t everyTime = 0;
  ASSERT_EQ(XPRN_Config(handle.link, XPRN_OPTION_CANCEL_CHECK,
                        reinterpret_cast<void*>(&SampleProgress), &four),
            0);
  // An interval of 0 asks for checks without a pause between them, so that the listening on both
  // interfaces is sampled.
  ASSERT_EQ(XPRN_Config(handle.link, XPRN_OPTION_CANCEL_INTERVAL, &everyTime,
                        &four),
            0);
  // Stands for a value left by earlier work on the link. If the search did not reset it before
  // listening, 77 would turn up among the samples.
  handle.link->progress.store(77);
  PrinterAddress array[4] = {};
  int32_t found = 0;
  int32_t result;
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByBroadcast(handle.link, nullptr, array, nullptr, 4, &found,
                               1, 0);
  }
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(found, 2);
  // List order: lo, br0, br1. Records follow it.
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.10");
  EXPECT_EQ(Ipv4Text(array[1]), "203.0.113.20");
  // lo is entry 0 of 3: 0 while br0 listens, 100 * 1 / 3 while br1 does.
  EXPECT_EQ(seenProgress, (std::vector<int32_t>{0, 33}));
  EXPECT_EQ(handle.link->progress.load(), 100);
  // Budget 0 over two interfaces: 2000 / 2 + 1 each. Each phase's allowance
  // is cut by the whole time spent since the interface's start, so a loaded
  // machine that is slow to open and close sockets listens a little less.
  EXPECT_GE(elapsed, 1500);
  EXPECT_LT(elapsed, 6000);
}

// Here -1 means that there was nothing to search. Progress then goes back from 40 to 0, whereas a
// search that ran ends at 100, and `found` stays as it was.
TEST(BroadcastSearch, NoUsableInterfaceGivesMinusOne) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  // With its loopback up the list holds lo alone; with it down, nothing.
  TestNetwork onlyLoopback;
  ASSERT_TRUE(onlyLoopback.ok()) << onlyLoopback.error();
  TestNetwork empty;
  ASSERT_TRUE(empty.ok()) << empty.error();
  // Taking `lo` down and flushing its addresses leaves this namespace with neither an interface
  // that is up nor an address to list.
  ASSERT_EQ(RunIp({"-n", empty.namespaces()[0], "link", "set", "lo", "down"}),
            0);
  ASSERT_EQ(RunIp({"-n", empty.namespaces()[0], "addr", "flush", "dev", "lo"}),
            0);
  // Link, array and scope are made anew in each pass, so the second network starts from progress
  // 40 again and the first scope has ended before the next one is entered.
  for (TestNetwork* net : {&onlyLoopback, &empty}) {
    LinkHandle handle;
    handle.link->progress.store(40);
    PrinterAddress array[2] = {};
    int32_t found = 0;
    NamespaceScope scope(net->HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(SearchByBroadcast(handle.link, nullptr, array, nullptr, 2,
                                &found, 1, 0),
              -1);
    EXPECT_EQ(handle.link->progress.load(), 0);
    EXPECT_EQ(found, 0);
  }
  // A null link also gives -1, and on that path the null array and null counter must not be
  // dereferenced.
  EXPECT_EQ(SearchByBroadcast(nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                              1, 0),
            -1);
}

// One way of leaving the search with nothing to send; `name` merely labels a failure.
struct QuietCase {
  const char* name;
  int32_t capacity;
  int32_t attempts;
};

// No room or no attempts: nothing is sent on any interface, yet the search
// ran (0) and finished (100).
TEST(BroadcastSearch, SendsNothingWithoutRoomOrAttempts) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.17/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "198.51.100.18/29", TestMac(1, 18));
  ASSERT_TRUE(net.ok()) << net.error();
  const QuietCase cases[] = {
      {"capacity 0", 0, 1}, {"capacity -3", -3, 1}, {"attempts 0", 2, 0}};
  for (const QuietCase& c : cases) {
    LinkHandle handle;
    PrinterAddress array[2] = {};
    int32_t found = 0;
    const Clock::time_point start = Clock::now();
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(SearchByBroadcast(handle.link, nullptr, array, nullptr,
                                c.capacity, &found, c.attempts, 0),
              0)
        << c.name;
    EXPECT_EQ(found, 0) << c.name;
    EXPECT_EQ(handle.link->progress.load(), 100) << c.name;
    // 900 is below the 1001 ms an interface gets at the least, so a search that listened without
    // having sent anything would fail here.
    EXPECT_LT(MsSince(start), 900) << c.name << ": nothing to listen for";
  }
  // The same printer serves the three cases, so one count after the loop covers them together.
  EXPECT_EQ(printer->RequestCount(), 0u);
}

// A list of more entries than its room: the first 16 are searched.
TEST(BroadcastSearch, SearchesTheFirstSixteenListEntries) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  // The list this builds is `lo`, this subnet, fifteen addresses on a down interface and the
  // second subnet: 1 + 1 + 15 + 1 = 18 entries. The first sixteen end at the fourteenth down
  // address.
  const int seen = net.AddSubnet("198.51.100.25/29");
  std::vector<std::string> downAddresses;
  for (int i = 1; i <= 15; ++i) {
    downAddresses.push_back("203.0.113." + std::to_string(100 + i) + "/32");
  }
  // Has to stay between the two `AddSubnet` calls: the down addresses fill the list ahead of the
  // second subnet and push it out of reach.
  ASSERT_GE(net.net().AddDownInterface(downAddresses), 0) << net.error();
  const int unseen = net.AddSubnet("203.0.113.33/29");
  sim::Printer* first =
      net.AddPrinter(seen, "198.51.100.26/29", TestMac(1, 26));
  sim::Printer* beyond =
      net.AddPrinter(unseen, "203.0.113.34/29", TestMac(2, 34));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  PrinterAddress array[4] = {};
  int32_t found = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByBroadcast(handle.link, nullptr, array, nullptr, 4, &found,
                               1, 0);
  }
  EXPECT_EQ(result, 0);
  ASSERT_EQ(found, 1);
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.26");
  EXPECT_EQ(first->RequestCount(), 1u);
  EXPECT_EQ(beyond->RequestCount(), 0u) << "entry 18 of the list is not seen";
}


// Printers that answer the moment the request reaches them: the answers are
// on their way before the search's send call has returned, so they are
// kept only when the search listens on the port before the request goes
// out. Several rounds, since a search that opened its port after the send
// still caught the answers in most of them.
TEST(BroadcastSearch, AnswersThatComeAtOnceAreAllTaken) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/29");
  // Applied to each printer's configuration, it removes the delay before the answer to a
  // broadcast, which would otherwise hide a port opened too late.
  auto atOnce = [](sim::Config& config) { config.broadcastReplyDelayMs = 0; };
  for (uint8_t host = 2; host <= 4; ++host) {
    net.AddPrinter(subnet, "198.51.100." + std::to_string(host) + "/29",
                   TestMac(7, host), atOnce);
  }
  ASSERT_TRUE(net.ok()) << net.error();
  // One link serves the five rounds, so a search that left it unusable would make the next round
  // fail; the socket is therefore checked for being closed at the end of each.
  LinkHandle handle;
  for (int round = 0; round < 5; ++round) {
    // Fresh in each round: `found` is added to and never reset by the search, so keeping it would
    // give 6 in the second round.
    PrinterAddress array[4] = {};
    int32_t found = 0;
    int32_t result;
    {
      NamespaceScope scope(net.HostNamespace());
      ASSERT_TRUE(scope.ok());
      result = SearchByBroadcast(handle.link, nullptr, array, nullptr, 4,
                                 &found, 1, 0);
    }
    EXPECT_EQ(result, 0);
    ASSERT_EQ(found, 3) << "round " << round;
    std::set<std::string> macs;
    for (int i = 0; i < 3; ++i) macs.insert(MacOf(array[i]));
    EXPECT_EQ(macs, (std::set<std::string>{"02-00-00-00-07-02", "02-00-00-00-07-03",
                                           "02-00-00-00-07-04"}));
    EXPECT_FALSE(handle.link->datagramSocket.IsOpen());
  }
}

}  // namespace
}  // namespace wplx::test
