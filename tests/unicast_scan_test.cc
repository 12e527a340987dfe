// The unicast subnet scan on namespace networks with simulated printers.
#include "discovery/unicast_scan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/link.h"
#include "support/discovery_fixture.h"

namespace wplx::test {
namespace {

uint32_t HostOrder(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// A scan without a target covers the whole /29, here .1 to .6. Two hosts answer and four stay
// silent, which lets one run check the slots, the cache, the requests and the time spent.
TEST(UnicastScan, ProbesEveryHostAndRecordsWhatAnswers) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/29");
  sim::Printer* plain = net.AddPrinter(subnet, "198.51.100.3/29", TestMac(1, 3));
  // Answers for its own address but reports another one.
  sim::Printer* elsewhere =
      net.AddPrinter(subnet, "198.51.100.5/29", TestMac(1, 5),
                     [](sim::Config& c) { c.reportedAddress = "203.0.113.9"; });
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  LinkHandle handle;
  handle.link->resumeAddress[1] = 0x12345678;  // cleared by a scan without target
  // The host has only lo and one bridge, so entry 9 belongs to no scanned interface. The loop over
  // resumeAddress below therefore proves that the whole table is cleared, not just the entries in
  // use.
  handle.link->resumeAddress[9] = 0x9;
  PrinterAddress array[4];
  // The fill makes an untouched slot recognisable; with zeros, a slot that was wrongly cleared
  // would look the same as one left alone.
  std::memset(array, 0xEE, sizeof(array));
  // Starts above zero because the scan adds to this counter: 2 plus two answers gives 4. It does
  // not choose the slot; the first answer goes to array[1], as startIndex says.
  int32_t found = 2;
  int32_t finished = 0;
  int32_t result;
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByUnicast(handle.link, nullptr, array, cache.path(),
                             &finished, 1, 4, &found, 3, 60000);
  }
  const int64_t elapsed = MsSince(start);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(found, 4);
  EXPECT_EQ(array[0].mac[0], 0xEE) << "slots before startIndex are left alone";
  EXPECT_EQ(MacOf(array[1]), "02-00-00-00-01-03");
  // Slots fill in probing order, lowest address first, so .3 comes before the printer at .5.
  EXPECT_EQ(Ipv4Text(array[1]), "198.51.100.3");
  EXPECT_EQ(MacOf(array[2]), "02-00-00-00-01-05");
  EXPECT_EQ(Ipv4Text(array[2]), "203.0.113.9") << "the address it reports";
  EXPECT_EQ(array[3].mac[0], 0xEE);
  for (uint32_t saved : handle.link->resumeAddress) EXPECT_EQ(saved, 0u);
  EXPECT_EQ(handle.link->progress.load(), 100);
  EXPECT_FALSE(handle.link->datagramSocket.IsOpen());

  // The cache gets the same address as the array, the reported one, so the printer at .5 is filed
  // under 203.0.113.9.
  const std::vector<CacheEntry> entries = CacheEntries(cache.Contents());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mac + " " + entries[0].ip + " " + entries[0].method,
            "02-00-00-00-01-03 198.51.100.3 UNICAST");
  EXPECT_EQ(entries[1].mac + " " + entries[1].ip + " " + entries[1].method,
            "02-00-00-00-01-05 203.0.113.9 UNICAST");

  for (sim::Printer* p : {plain, elsewhere}) {
    // Has to be an ASSERT, since the next line reads element 0. A count of 1 also shows that an
    // answered probe is not repeated.
    ASSERT_EQ(p->RequestCount(), 1u);
    const sim::Request r = p->Requests()[0];
    EXPECT_EQ(r.command, sim::Command::GetNicInfo);
    EXPECT_FALSE(r.broadcast);
    // The probe goes to the address being scanned, also for the printer that reports a different
    // one.
    EXPECT_EQ(r.destination, p->Address());
  }
  // Four silent addresses (the host's own included) at 200 ms each: the
  // interface level is 0, so timeoutMs does not stretch the budget.
  EXPECT_GE(elapsed, 750);
  // If timeoutMs did count, 60000 ms over 6 hosts would give about 10 s to each silent address, so
  // a single one would break this bound.
  EXPECT_LT(elapsed, 3500);
}

TEST(UnicastScan, TargetWindowSavesItsPositionAndTheNextCallGoesOn) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.1/26");  // hosts .1 to .62
  sim::Printer* early = net.AddPrinter(subnet, "203.0.113.3/26", TestMac(2, 3));
  sim::Printer* target =
      net.AddPrinter(subnet, "203.0.113.55/26", TestMac(2, 55));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  const Mac targetMac = TestMac(2, 55);
  PrinterAddress array[8] = {};
  int32_t found = 0;
  // Neither 0 nor 1, so the check after the first call shows that the scan wrote the value.
  int32_t finished = -1;
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());

  // One counted interface: window 51, so .1 to .50 and .51 saved (entry 1,
  // after lo).
  ASSERT_EQ(SearchByUnicast(handle.link, targetMac.data(), array, nullptr,
                            &finished, 0, 8, &found, 1, 0),
            0);
  // The target was not met and the subnet goes on to .62, so the search is still open.
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(handle.link->resumeAddress[1], HostOrder("203.0.113.51"));
  // Printers other than the target are recorded too when they answer inside the window.
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Ipv4Text(array[0]), "203.0.113.3");
  EXPECT_EQ(target->RequestCount(), 0u);
  // 100 means that this call has ended, not that the subnet is covered; finished tells the two
  // apart.
  EXPECT_EQ(handle.link->progress.load(), 100);

  const Clock::time_point start = Clock::now();
  ASSERT_EQ(SearchByUnicast(handle.link, targetMac.data(), array, nullptr,
                            &finished, 0, 8, &found, 1, 0),
            0);
  EXPECT_EQ(finished, 1) << "the target answered";
  EXPECT_EQ(handle.link->resumeAddress[1], 0u);
  // found carries over from the first call, 1 + 1, while startIndex is 0 again, so the target
  // overwrites the earlier printer in array[0].
  EXPECT_EQ(found, 2);
  // The last byte is 55 in hexadecimal, 0x37.
  EXPECT_EQ(MacOf(array[0]), "02-00-00-00-02-37");
  EXPECT_EQ(Ipv4Text(array[0]), "203.0.113.55");
  EXPECT_EQ(early->RequestCount(), 1u) << "the second call starts at .51";
  EXPECT_EQ(target->RequestCount(), 1u);
  // Four silent addresses at 200 ms make about 800 ms. Starting again at .1 would add 49 more
  // silent ones, nearly 10 s.
  EXPECT_LT(MsSince(start), 3000) << ".51 to .55 only";
}

// Meeting the target ends the work on its own interface only. The second bridge is still scanned
// from its saved position, and the printer found there is recorded as well.
TEST(UnicastScan, TargetFoundEarlyLeavesLaterInterfacesScanned) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int first = net.AddSubnet("198.51.100.33/29");   // hosts .33 to .38
  const int second = net.AddSubnet("203.0.113.41/29");   // hosts .41 to .46
  net.AddPrinter(first, "198.51.100.34/29", TestMac(1, 34));
  // Placed before the saved .44, so a request here would mean that the saved position was ignored.
  sim::Printer* skipped =
      net.AddPrinter(second, "203.0.113.42/29", TestMac(2, 42));
  net.AddPrinter(second, "203.0.113.45/29", TestMac(2, 45));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  // Entry 1 (br0) has a position saved in a subnet it does not have: it is
  // dropped. Entry 2 (br1) goes on from its saved .44.
  handle.link->resumeAddress[1] = HostOrder("192.0.2.5");
  handle.link->resumeAddress[2] = HostOrder("203.0.113.44");
  const Mac targetMac = TestMac(1, 34);
  PrinterAddress array[4] = {};
  int32_t found = 0;
  int32_t finished = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByUnicast(handle.link, targetMac.data(), array, nullptr,
                             &finished, 0, 4, &found, 1, 0);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(found, 2);
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.34");
  EXPECT_EQ(Ipv4Text(array[1]), "203.0.113.45");
  EXPECT_EQ(skipped->RequestCount(), 0u) << "br1 resumed behind .42";
  // Cleared although .35 to .38 were not probed: finding the target leaves nothing to resume on
  // that interface.
  EXPECT_EQ(handle.link->resumeAddress[1], 0u);
  // Cleared because the scan ran from .44 to .46, the last host.
  EXPECT_EQ(handle.link->resumeAddress[2], 0u);
}

// Two counted interfaces share the 50 addresses of a target search: window
// 26, so 25 of each. The small subnet is used up (finished), the large one
// keeps its position; progress counts probes against the 50.
TEST(UnicastScan, TwoInterfacesShareTheTargetWindow) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int small = net.AddSubnet("198.51.100.129/28");  // hosts .129 to .142
  const int large = net.AddSubnet("203.0.113.65/26");    // hosts .65 to .126
  net.AddPrinter(small, "198.51.100.142/28", TestMac(1, 142));
  net.AddPrinter(large, "203.0.113.89/26", TestMac(2, 89));
  sim::Printer* beyond = net.AddPrinter(large, "203.0.113.90/26", TestMac(2, 90));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  // sampledLink and seenProgress outlive a single test, so both are set up before the callback is
  // registered and the scan starts.
  sampledLink = handle.link;
  seenProgress.clear();
  const int32_t four = 4;
  uint32_t everyTime = 0;
  ASSERT_EQ(XPRN_Config(handle.link, XPRN_OPTION_CANCEL_CHECK,
                        reinterpret_cast<void*>(&SampleProgress), &four),
            0);
  ASSERT_EQ(XPRN_Config(handle.link, XPRN_OPTION_CANCEL_INTERVAL, &everyTime,
                        &four),
            0);
  // No printer has this MAC. Passing a target turns the window on, and one that never answers
  // keeps the scan from ending early.
  const Mac nobody = TestMac(9, 9);
  PrinterAddress array[4] = {};
  int32_t found = 0;
  int32_t finished = 0;
  int32_t result;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    result = SearchByUnicast(handle.link, nobody.data(), array, nullptr,
                             &finished, 0, 4, &found, 1, 0);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(finished, 1) << "the small subnet was used up";
  ASSERT_EQ(found, 2);
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.142");
  // The window starts at .65, so its 25th address is 65 + 24 = .89.
  EXPECT_EQ(Ipv4Text(array[1]), "203.0.113.89") << "the 25th of the window";
  EXPECT_EQ(beyond->RequestCount(), 0u) << "the 26th is left for next time";
  EXPECT_EQ(handle.link->resumeAddress[1], 0u);
  EXPECT_EQ(handle.link->resumeAddress[2], HostOrder("203.0.113.90"));
  EXPECT_EQ(handle.link->progress.load(), 100);

  // 14 + 25 probes, 2 percent each: every value is even and below 78; the
  // first two waits (silent .129 and .130) and the 38th (silent .88) show.
  ASSERT_FALSE(seenProgress.empty());
  for (size_t i = 0; i < seenProgress.size(); ++i) {
    EXPECT_EQ(seenProgress[i] % 2, 0) << seenProgress[i];
    // 39 probes are made, and during the last one 38 are complete: 38 * 2 = 76. The final 100 is
    // set after the probing and does not show up here.
    EXPECT_LE(seenProgress[i], 76);
    if (i > 0) {
      // The count must not restart with the second interface: the small subnet leaves it at 14 * 2
      // = 28 and the large one goes on from there.
      EXPECT_GT(seenProgress[i], seenProgress[i - 1]);
    }
  }
  auto seen = [&](int32_t value) {
    return std::find(seenProgress.begin(), seenProgress.end(), value) !=
           seenProgress.end();
  };
  EXPECT_TRUE(seen(0));
  EXPECT_TRUE(seen(2));
  // .88 is the 24th address of the large subnet and so probe 14 + 24 = 38; 37 are complete while
  // it is awaited, which gives 74.
  EXPECT_TRUE(seen(74));
}

// A list that fills all sixteen entries cannot be told from one that was cut short, so the scan
// refuses it. Fifteen entries are the most it accepts.
TEST(UnicastScan, ListOfSixteenEntriesMayBeCutAndIsRefused) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.57/29");  // hosts .57 to .62
  std::vector<std::string> downAddresses;
  for (int i = 1; i <= 13; ++i) {
    // Gives .201 to .213. Each address takes a list entry of its own, even though the interface is
    // down and adds nothing to probe.
    downAddresses.push_back("203.0.113." + std::to_string(200 + i) + "/32");
  }
  const int down = net.net().AddDownInterface(downAddresses);
  sim::Printer* printer =
      net.AddPrinter(subnet, "198.51.100.62/29", TestMac(1, 62));
  ASSERT_TRUE(net.ok()) << net.error();
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());

  {  // lo, br0 and 13 addresses of a down interface: 15 entries, scanned.
    LinkHandle handle;
    PrinterAddress array[2] = {};
    int32_t found = 0;
    int32_t finished = 0;
    EXPECT_EQ(SearchByUnicast(handle.link, nullptr, array, nullptr, &finished,
                              0, 2, &found, 1, 0),
              0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(printer->RequestCount(), 1u);
  }
  // The sixteenth entry. The next call reads the list anew and meets the limit.
  ASSERT_TRUE(net.net().AddHostAlias(down, "203.0.113.214/32", 14))
      << net.error();
  {  // 16 entries: refused before any probe.
    LinkHandle handle;
    PrinterAddress array[2] = {};
    int32_t found = 0;
    // An arbitrary nonzero start, so the 0 below shows that a refused call still resets finished.
    int32_t finished = 5;
    EXPECT_EQ(SearchByUnicast(handle.link, nullptr, array, nullptr, &finished,
                              0, 2, &found, 1, 0),
              -1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(handle.link->progress.load(), 0);
    // The count is the one left by the first block, as both scans face the same printer.
    EXPECT_EQ(printer->RequestCount(), 1u) << "no probe";
  }
}

// Measures the budget of each address from outside, by noting when the requests reach the printers
// at .42 and .46.
TEST(UnicastScan, HostBudgetFallsTo200MsOnceACloseResetsTheLevel) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.41/29");  // hosts .41 to .46
  sim::Printer* second =
      net.AddPrinter(subnet, "198.51.100.42/29", TestMac(1, 42));
  sim::Printer* last = net.AddPrinter(subnet, "198.51.100.46/29", TestMac(1, 46));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  // At level 0 timeoutMs would have no effect, as the first test shows, so the level is raised to
  // bring the long budget in.
  const int32_t level = 110;
  const int32_t four = 4;
  ASSERT_EQ(XPRN_Config(handle.link, XPRN_OPTION_API_LEVEL,
                        const_cast<int32_t*>(&level), &four),
            0);
  PrinterAddress array[4] = {};
  int32_t found = 0;
  int32_t finished = 0;
  // Stays 99 if the thread cannot enter the namespace and returns early, which then fails the
  // check on result.
  int32_t result = 99;
  const Clock::time_point start = Clock::now();
  // 6000 ms over 6 hosts: 1001 ms for .41 (the silent host itself); its
  // close resets the level, so every later address gets 200 ms.
  std::thread scan([&] {
    // Opened inside the thread because Linux keeps the network namespace per thread; a scope in
    // the test's main thread would not reach the scan.
    NamespaceScope scope(net.HostNamespace());
    if (!scope.ok()) return;
    result = SearchByUnicast(handle.link, nullptr, array, nullptr, &finished, 0,
                             4, &found, 1, 6000);
  });
  const bool secondAsked = second->WaitForRequests(1, 8000);
  const int64_t secondAt = MsSince(start);
  const bool lastAsked = last->WaitForRequests(1, 8000);
  const int64_t lastAt = MsSince(start);
  // Must come before the ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program. It also makes result and found ready to
  // read.
  scan.join();
  ASSERT_TRUE(secondAsked && lastAsked);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(found, 2);
  EXPECT_GE(secondAt, 900) << "the first address had the long budget";
  // .43 to .45 are silent: 600 ms at 200 ms each, 3003 ms at 1001.
  EXPECT_GE(lastAt - secondAt, 500);
  // Lies between the 600 ms expected and the 3003 ms that three long budgets would take.
  EXPECT_LT(lastAt - secondAt, 1800);
}

TEST(UnicastScan, NothingToProbeWhenFullOrWithoutHostAddresses) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  {  // The array is full from the start: nothing probed, not finished.
    PrinterNetwork net;
    const int subnet = net.AddSubnet("198.51.100.49/29");
    sim::Printer* printer =
        net.AddPrinter(subnet, "198.51.100.50/29", TestMac(1, 50));
    ASSERT_TRUE(net.ok()) << net.error();
    LinkHandle handle;
    PrinterAddress array[2] = {};
    int32_t found = 2;
    // Starts as 1 so that the 0 below must come from the scan.
    int32_t finished = 1;
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(SearchByUnicast(handle.link, nullptr, array, nullptr, &finished,
                              2, 2, &found, 1, 0),
              0);
    // A full array stops the scan with addresses left over, so it does not count as finished.
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(printer->RequestCount(), 0u);
  }
  {  // A /31 has no host addresses: nothing probed, finished.
    TestNetwork net;
    // A /31 holds only .50 and .51, and nothing is left between the first and last address of the
    // subnet.
    net.AddSubnet("203.0.113.50/31");
    ASSERT_TRUE(net.ok()) << net.error();
    LinkHandle handle;
    PrinterAddress array[2] = {};
    int32_t found = 0;
    int32_t finished = 0;
    const Clock::time_point start = Clock::now();
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(SearchByUnicast(handle.link, nullptr, array, nullptr, &finished,
                              0, 2, &found, 1, 0),
              0);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(found, 0);
    // Below the 200 ms that a single silent address would cost.
    EXPECT_LT(MsSince(start), 150) << "no address was probed";
  }
  // With all pointers null the call reports -1 and has nowhere to write finished or found.
  EXPECT_EQ(SearchByUnicast(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                            nullptr, 1, 0),
            -1);
}

}  // namespace
}  // namespace wplx::test
