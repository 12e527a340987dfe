// The search methods and the address lookup, through the exports, on
// namespace networks with simulated printers.
#include "discovery/search.h"

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/link.h"
#include "support/discovery_fixture.h"
#include "support/memory.h"

namespace wplx::test {
namespace {

// Runs printer searches and address lookups against simulated printers on a test network and
// checks them from both ends: result, count and array on the caller's side, logged requests on the
// printer's side. A test builds its network, enters the host namespace through NamespaceScope,
// makes the call, then compares addresses, cache file contents or elapsed time. RunSearch is
// called directly where a test needs both a wanted MAC and the whole array, which no export used
// here offers together. SetApiLevel has to come before the search it is meant to affect, because
// the level decides how a combined search divides its time. AbortedAfter bounds searches that
// could otherwise cycle without end.
void SetApiLevel(PrinterLink* link, int32_t level) {
  const int32_t four = 4;
  // A failed ASSERT leaves this helper only, not the test that called it, which would then go on
  // with the old level.
  ASSERT_EQ(XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four), 0);
}

// Runs search on this thread; should it still run after limitMs, the link
// is aborted so that a search that would go round for good ends. Returns
// whether that was needed.
template <typename Search>
bool AbortedAfter(PrinterLink* link, int limitMs, Search search) {
  // The promise is how the search's end reaches the watchdog: set_value wakes wait_for early, so a
  // quick search does not have to sit out limitMs.
  std::promise<void> done;
  std::future<void> doneFuture = done.get_future();
  bool aborted = false;
  // Only the watchdog gets a new thread. A network namespace belongs to a thread on Linux, so the
  // search has to stay on the caller's thread, where NamespaceScope was entered.
  std::thread watchdog([&] {
    if (doneFuture.wait_for(std::chrono::milliseconds(limitMs)) !=
        std::future_status::ready) {
      aborted = true;
      // This aborts the link while the other thread is still searching on it, so the link must
      // outlive the join below.
      XPRN_Abort(link);
    }
  });
  search();
  done.set_value();
  // The join comes before aborted is read. The flag is a plain bool written by the other thread,
  // and the join is what orders that write before the return.
  watchdog.join();
  return aborted;
}

// Every refusal answers 1 before anything is sent.
TEST(Search, RefusesBadArgumentsWithoutSending) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "198.51.100.2/29", TestMac(1, 2));
  ASSERT_TRUE(net.ok()) << net.error();
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());
  LinkHandle handle;
  PrinterLink* link = handle.link;
  PrinterAddress array[4] = {};
  int32_t count = 9;
  char ip[32] = "untouched";
  const char* mac = "02-00-00-00-01-02";

  // Numbers that are no search method, a negative one and the largest int32_t among them, have to
  // be refused by all four exports, with or without a link.
  for (int32_t method : {5, -1, 0x7FFFFFFF}) {
    EXPECT_EQ(XPRN_SearchPrintersEx(link, array, nullptr, 4, &count, method, 1,
                                    0),
              1);
    EXPECT_EQ(XPRN_SearchPrinters(array, nullptr, 4, &count, method, 1, 0), 1);
    EXPECT_EQ(XPRN_GetIPAddressEx(link, nullptr, mac, ip, 32, method, 1, 0), 1);
    EXPECT_EQ(XPRN_GetIPAddress(nullptr, mac, ip, 32, method, 1, 0), 1);
  }
  EXPECT_EQ(count, 9) << "count untouched";
  EXPECT_EQ(XPRN_SearchPrintersEx(nullptr, array, nullptr, 4, &count, 0, 1, 0),
            1);
  EXPECT_EQ(XPRN_SearchPrintersEx(link, nullptr, nullptr, 4, &count, 0, 1, 0),
            1);
  EXPECT_EQ(XPRN_SearchPrintersEx(link, array, nullptr, 4, nullptr, 0, 1, 0),
            1);
  EXPECT_EQ(XPRN_SearchPrinters(nullptr, nullptr, 4, &count, 0, 1, 0), 1);
  EXPECT_EQ(XPRN_GetIPAddressEx(nullptr, nullptr, mac, ip, 32, 0, 1, 0), 1);
  EXPECT_EQ(XPRN_GetIPAddressEx(link, nullptr, nullptr, ip, 32, 0, 1, 0), 1);
  EXPECT_EQ(XPRN_GetIPAddressEx(link, nullptr, mac, nullptr, 32, 0, 1, 0), 1);
  // The buffer really has 32 bytes; it is the stated size of 31 that is refused, although an IPv4
  // text needs 16 at most. Callers must offer 32.
  EXPECT_EQ(XPRN_GetIPAddress(nullptr, mac, ip, 31, 0, 1, 0), 1)
      << "ipTextSize 31";
  // The working array cannot be had.
  SetAllocationFailureAfter(0);
  // The result goes into a local so that allocation is restored before any EXPECT runs; gtest may
  // allocate memory itself while it reports.
  const int32_t noMemory =
      XPRN_GetIPAddressEx(link, nullptr, mac, ip, 32, 0, 1, 0);
  SetAllocationFailureAfter(-1);
  EXPECT_EQ(noMemory, 1);
  // One check covers all the lookups above: a refused call must not write even a terminator into
  // the caller's buffer.
  EXPECT_STREQ(ip, "untouched");
  EXPECT_EQ(printer->RequestCount(), 0u);
}

// This form takes no link from the caller. The count starts at 3 and two printers answer, so it
// ends at 5, while the records still start at array[0]: the incoming count is a running total, not
// an index to store at.
TEST(Search, ByBroadcastOnATemporaryLinkAddsToTheCount) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.9/29");
  net.AddPrinter(subnet, "198.51.100.10/29", TestMac(1, 10));
  net.AddPrinter(subnet, "198.51.100.11/29", TestMac(1, 11));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  PrinterAddress array[4] = {};
  int32_t count = 3;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(XPRN_SearchPrinters(array, cache.path(), 4, &count,
                                  XPRN_SEARCH_BROADCAST, 1, 0),
              0);
  }
  EXPECT_EQ(count, 5);
  // Compared as a set because the two printers may answer the broadcast in either order.
  std::set<std::string> found = {Ipv4Text(array[0]), Ipv4Text(array[1])};
  EXPECT_EQ(found,
            (std::set<std::string>{"198.51.100.10", "198.51.100.11"}));
  EXPECT_EQ(CacheEntries(cache.Contents()).size(), 2u);
}

// The scan asks the subnet's addresses one by one, so the printer logs a single request that is
// not a broadcast. The count goes from 1 to 2.
TEST(Search, ByUnicastScanAddsToTheCount) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.9/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "203.0.113.13/29", TestMac(2, 13));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  PrinterAddress array[4] = {};
  int32_t count = 1;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, nullptr, 4, &count,
                                    XPRN_SEARCH_UNICAST, 1, 0),
              0);
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Ipv4Text(array[0]), "203.0.113.13");
  // ASSERT rather than EXPECT, since the next line reads Requests()[0].
  ASSERT_EQ(printer->RequestCount(), 1u);
  EXPECT_FALSE(printer->Requests()[0].broadcast);
}

// With no MAC to look for, the broadcast has no reason to stop early and uses up its whole time,
// and one found printer is enough to end the search before the scan.
TEST(Search, CombinedWithoutMacEndsWithTheBroadcastThatFound) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.17/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "198.51.100.20/29", TestMac(1, 20));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  PrinterAddress array[4] = {};
  int32_t count = 7;
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    // timeoutMs is not used: the cycle gives the broadcast 4000 ms.
    EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, nullptr, 4, &count,
                                    XPRN_SEARCH_COMBINED, 1, 0),
              0);
  }
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(count, 1) << "set to the last cycle's records, not added";
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.20");
  ASSERT_EQ(printer->RequestCount(), 1u) << "no unicast step followed";
  EXPECT_TRUE(printer->Requests()[0].broadcast);
  // The lower bound allows 100 ms of slack under the 4000 ms broadcast. The upper one is too short
  // for a second full broadcast, so it also shows that just one cycle ran.
  EXPECT_GE(elapsed, 3900);
  EXPECT_LT(elapsed, 8000);
}

TEST(Search, CombinedFindsAPrinterByUpperCaseMacText) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.1/29");
  const Mac mac = {0x02, 0x00, 0x00, 0x00, 0xab, 0xcd};
  net.AddPrinter(subnet, "203.0.113.4/29", mac);
  net.AddPrinter(subnet, "203.0.113.5/29", TestMac(2, 5));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  char ip[40];
  // Filled with x and left without a terminator, so the string comparison below passes only if the
  // call writes its own.
  std::memset(ip, 'x', sizeof(ip));
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(XPRN_GetIPAddress(cache.path(), "02-00-00-00-AB-CD", ip, 40,
                                XPRN_SEARCH_COMBINED, 1, 0),
              0);
  }
  EXPECT_STREQ(ip, "203.0.113.4");
  // A broadcast that ran its full course would take 4000 ms, so less than 3500 means that it ended
  // when the wanted printer answered.
  EXPECT_LT(MsSince(start), 3500) << "the broadcast stops at the target";
  bool recorded = false;
  // The entry is looked up by MAC instead of by position, as the other printer may or may not have
  // been recorded before the search stopped. The text must be in lower case although the caller
  // asked in capitals.
  for (const CacheEntry& e : CacheEntries(cache.Contents())) {
    if (e.mac == "02-00-00-00-ab-cd") {
      recorded = e.ip == "203.0.113.4" && e.method == "BROADCAST";
    }
  }
  EXPECT_TRUE(recorded) << cache.Contents().substr(0, 200);
}

// The wanted MAC is the second entry of the file, behind one for another printer, so the lookup
// has to go by MAC and not take the first line. 44 is 2c in hex, which gives the last byte of the
// recorded MAC.
TEST(Search, CombinedCacheCheckAnswersWithoutBroadcast) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.41/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "198.51.100.44/29", TestMac(1, 44));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  const std::string contents =
      CacheLine("02-00-00-00-01-99", "198.51.100.45", "UNICAST") +
      CacheLine("02-00-00-00-01-2c", "198.51.100.44", "BROADCAST");
  cache.Write(contents);
  LinkHandle handle;
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());

  PrinterAddress array[4] = {};
  int32_t count = 3;
  // The count starts at 3 and must end at 1: a combined search sets it even when the cache alone
  // gives the answer.
  EXPECT_EQ(RunSearch(handle.link, "02-00-00-00-01-2C", array, cache.path(), 4,
                      &count, XPRN_SEARCH_COMBINED, 1, 0),
            0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(MacOf(array[0]), "02-00-00-00-01-2c");
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.44");

  char ip[32] = {};
  EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, cache.path(), "02-00-00-00-01-2C",
                                ip, 32, XPRN_SEARCH_COMBINED, 1, 0),
            0);
  EXPECT_STREQ(ip, "198.51.100.44");
  EXPECT_EQ(cache.Contents(), contents) << "the cache file is not rewritten";
  // Two questions to the cached address, no broadcast at all.
  ASSERT_EQ(printer->RequestCount(), 2u);
  // The cached address is not believed blindly: each of the two calls asks the printer there
  // directly before answering.
  for (const sim::Request& r : printer->Requests()) {
    EXPECT_EQ(r.command, sim::Command::GetNicInfo);
    EXPECT_FALSE(r.broadcast);
  }
  // The datagram socket was never opened on this link, which rules out a broadcast that the
  // printer merely failed to log.
  EXPECT_FALSE(handle.link->datagramSocket.IsOpen());
}

// The printer's MAC ends in 36 hex, which is 54, but the file places it at .53. The direct
// question there gets no answer, so the search goes on to the broadcast and finds it at .54.
TEST(Search, CombinedStaleCacheEntryIsReplacedByWhatTheBroadcastFinds) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.49/29");
  net.AddPrinter(subnet, "203.0.113.54/29", TestMac(2, 54));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  // Recorded at an address where nothing answers any more.
  cache.Write(CacheLine("02-00-00-00-02-36", "203.0.113.53", "UNICAST") +
              CacheLine("02-00-00-00-02-99", "203.0.113.52", "UNICAST"));
  LinkHandle handle;
  char ip[32] = {};
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, cache.path(),
                                  "02-00-00-00-02-36", ip, 32,
                                  XPRN_SEARCH_COMBINED, 1, 0),
              0);
  }
  EXPECT_STREQ(ip, "203.0.113.54");
  const std::string contents = cache.Contents();
  // Two entries of 576 bytes make 1152. The same size after the update means that the old entry
  // was overwritten and no third one appended.
  EXPECT_EQ(contents.size(), 2u * 576u) << "rewritten in place";
  const std::vector<CacheEntry> entries = CacheEntries(contents);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ip, "203.0.113.54");
  EXPECT_EQ(entries[0].method, "BROADCAST");
}

// An aborted link neither sends nor scans, and the cycles of a combined
// search end at once instead of going round for good.
TEST(Search, CombinedOnAnAbortedLinkEndsAfterOneCycle) {
  // The abort comes before both calls and holds for both. The search without a MAC still returns
  // 0, with a count of 0, while the lookup returns 1 because it has no address to give.
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.25/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "203.0.113.26/29", TestMac(2, 26));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  ASSERT_EQ(XPRN_Abort(handle.link), 0);
  PrinterAddress array[4] = {};
  int32_t count = 4;
  char ip[32] = "untouched";
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, nullptr, 4, &count,
                                    XPRN_SEARCH_COMBINED, 1, 0),
              0);
    EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, nullptr, "02-00-00-00-02-1a",
                                  ip, 32, XPRN_SEARCH_COMBINED, 1, 0),
              1);
  }
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(ip, "untouched");
  EXPECT_EQ(printer->RequestCount(), 0u);
  // Less than the 4000 ms of one broadcast step, so the abort must have cut the waiting as well as
  // the sending.
  EXPECT_LT(MsSince(start), 3000);
}

// Without any usable interface both network steps fail, and so does the
// search: a combined search ends on the scan's failure, count 0.
TEST(Search, NetworkMethodsFailWithoutAUsableInterface) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  TestNetwork net;  // its loopback alone
  ASSERT_TRUE(net.ok()) << net.error();
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());
  // A failed broadcast or scan leaves the count at its starting 6. The combined search sets its
  // count instead of adding to it, so there the 6 becomes 0.
  const struct {
    int32_t method;
    int32_t countAfter;
  } cases[] = {{XPRN_SEARCH_BROADCAST, 6},
               {XPRN_SEARCH_UNICAST, 6},
               {XPRN_SEARCH_COMBINED, 0}};
  for (const auto& c : cases) {
    // A new link for each case, because an abort by the watchdog would carry over into the next
    // one.
    LinkHandle handle;
    PrinterAddress array[4] = {};
    int32_t count = 6;
    // A value the search is not expected to return, so a result that was never assigned cannot
    // pass for success or failure.
    int32_t result = -5;
    const bool aborted = AbortedAfter(handle.link, 5000, [&] {
      result = XPRN_SearchPrintersEx(handle.link, array, nullptr, 4, &count,
                                     c.method, 1, 0);
    });
    EXPECT_FALSE(aborted) << "method " << c.method << " went round for good";
    EXPECT_EQ(result, 1) << "method " << c.method;
    EXPECT_EQ(count, c.countAfter) << "method " << c.method;
  }
}

// Looking for a MAC that the broadcast does not bring: the scan stores its
// records behind the broadcast's, and count is that cycle's sum.
TEST(Search, CombinedScanStoresBehindTheBroadcastRecords) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.73/29");  // hosts .73 to .78
  net.AddPrinter(subnet, "198.51.100.74/29", TestMac(1, 74));
  // This printer hears the broadcast but stays silent, so only the scan's direct question can
  // bring it in.
  sim::Printer* quiet =
      net.AddPrinter(subnet, "198.51.100.77/29", TestMac(1, 77),
                     [](sim::Config& c) { c.answerBroadcast = false; });
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  // A quarter of 4000 ms for the broadcast keeps the cycle short.
  SetApiLevel(handle.link, 110);
  PrinterAddress array[8] = {};
  int32_t count = 5;
  int32_t result = -5;
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());
  const bool aborted = AbortedAfter(handle.link, 15000, [&] {
    // The temporary string behind c_str() lives until the call has returned, which is as long as
    // RunSearch needs it.
    result = RunSearch(handle.link, MacText(TestMac(1, 77)).c_str(), array,
                       nullptr, 8, &count, XPRN_SEARCH_COMBINED, 1, 4000);
  });
  EXPECT_FALSE(aborted);
  EXPECT_EQ(result, 0);
  // The broadcast stores .74, then the scan stores .74 again and .77 behind it. Records of the two
  // steps are not merged, so callers can see the same printer twice. The starting 5 is dropped.
  ASSERT_EQ(count, 3) << "one broadcast record and two of the scan";
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.74");
  EXPECT_EQ(Ipv4Text(array[1]), "198.51.100.74");
  EXPECT_EQ(MacOf(array[2]), MacText(TestMac(1, 77)));
  EXPECT_EQ(Ipv4Text(array[2]), "198.51.100.77");
  EXPECT_EQ(quiet->RequestCount(sim::Command::GetNicInfo), 2u)
      << "the Search it ignored and the probe it answered";
}

// With the array full after the broadcast step the scan has no room; the
// cycles end there instead of broadcasting again and again.
TEST(Search, CombinedEndsWhenTheArrayIsFull) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.73/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "203.0.113.75/29", TestMac(2, 75));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  SetApiLevel(handle.link, 110);
  // Room for one record, and the only printer takes it. The wanted MAC belongs to nobody, so
  // nothing but the full array can end the search after its broadcast.
  PrinterAddress array[1] = {};
  int32_t count = 0;
  int32_t result = -5;
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());
  const bool aborted = AbortedAfter(handle.link, 6000, [&] {
    result = RunSearch(handle.link, "02-00-00-00-0f-0f", array, nullptr, 1,
                       &count, XPRN_SEARCH_COMBINED, 1, 4000);
  });
  EXPECT_FALSE(aborted);
  // A full array counts as success even though the wanted MAC is not in it; the caller has to look
  // at the records.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Ipv4Text(array[0]), "203.0.113.75");
  EXPECT_EQ(printer->RequestCount(), 1u) << "one broadcast, no probe";
}

// One way of dividing the time: the API level and timeoutMs given to the call, and the broadcast
// share in milliseconds expected from them.
struct SplitCase {
  int32_t apiLevel;
  uint32_t timeoutMs;
  int64_t broadcastMs;
};

class CombinedTimeSplit : public testing::TestWithParam<SplitCase> {};

// The broadcast step's share shows in when the unicast probe reaches the
// printer: its address comes second in the scan, after the silent host
// itself (+200 ms), so the probe comes at least the share after the call
// began, and less than a second more after the Search that it heard.
TEST_P(CombinedTimeSplit, GivesTheBroadcastItsShare) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  const SplitCase c = GetParam();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.57/29");
  sim::Printer* printer =
      net.AddPrinter(subnet, "198.51.100.58/29", TestMac(1, 58));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  SetApiLevel(handle.link, c.apiLevel);
  char ip[32] = "untouched";
  uint32_t callStartMs = 0;
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    // Taken from the printer's own clock, the one that stamps its requests, so that the
    // differences below compare like with like.
    callStartMs = printer->NowMs();
    // Nobody has this MAC: one cycle, ended by the scan's last address.
    EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, nullptr, "02-00-00-00-0f-0f",
                                  ip, 32, XPRN_SEARCH_COMBINED, 1,
                                  c.timeoutMs),
              1);
  }
  EXPECT_STREQ(ip, "untouched");
  const std::vector<sim::Request> requests = printer->Requests();
  // One broadcast and one probe. A second cycle would add more, and the indexes below rely on
  // there being two.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].broadcast);
  EXPECT_FALSE(requests[1].broadcast);
  // Widened to a signed 64-bit type first: subtracting unsigned milliseconds could wrap to a huge
  // value if the order were ever wrong, and the lower bound would then pass.
  const int64_t sinceStart = static_cast<int64_t>(requests[1].atMs) - callStartMs;
  const int64_t gap = static_cast<int64_t>(requests[1].atMs) - requests[0].atMs;
  // The probe is due about 200 ms after the share ends, so 150 leaves 50 ms of slack. At level 110
  // that makes 2501 + 150 = 2651 ms, at level 100 it makes 4151.
  EXPECT_GE(sinceStart, c.broadcastMs + 150);
  // Measured from the Search the printer heard and not from the call, so that slow setup before
  // sending does not count against the limit: 3701 ms at level 110, 5201 at level 100.
  EXPECT_LT(gap, c.broadcastMs + 1200);
}

// Both cases pass the same timeoutMs of 10000, so the level alone makes the difference: 10000 / 4
// + 1 = 2501 at level 110, and 4000 + 1 at level 100, where timeoutMs plays no part.
INSTANTIATE_TEST_SUITE_P(
    Search, CombinedTimeSplit,
    testing::Values(SplitCase{110, 10000, 2501},  // a quarter of timeoutMs
                    SplitCase{100, 10000, 4001}),  // the fixed 4000 ms
    [](const testing::TestParamInfo<SplitCase>& info) {
      // gtest needs a distinct name for each case, so a further case with a level already used
      // here would need more than the level in its name.
      return "ApiLevel" + std::to_string(info.param.apiLevel);
    });

// The call passes a timeoutMs of 0, yet the search must wait for its 1500 ms. The one printer
// answers with another MAC, which does not end the wait; the lower bound allows 50 ms of slack.
TEST(Search, LookupGivesTheSearchAtLeast1500Ms) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("203.0.113.57/29");
  net.AddPrinter(subnet, "203.0.113.58/29", TestMac(2, 58));
  ASSERT_TRUE(net.ok()) << net.error();
  LinkHandle handle;
  char ip[32] = "untouched";
  const Clock::time_point start = Clock::now();
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, nullptr, "02-00-00-00-0e-0e",
                                  ip, 32, XPRN_SEARCH_BROADCAST, 1, 0),
              1);
  }
  const int64_t elapsed = MsSince(start);
  EXPECT_STREQ(ip, "untouched") << "found records, but not the wanted one";
  EXPECT_GE(elapsed, 1450);
  EXPECT_LT(elapsed, 4000);
}

// One listing over the same file: the room in the array, the time allowed, the expected result,
// and how many entries are to be added to the starting count.
struct ListingCase {
  const char* name;
  int32_t capacity;
  uint32_t timeoutMs;
  int32_t result;
  int32_t counted;
};

// CacheList over a file of four entries between lines that are not entries.
TEST(Search, CacheListGivesTheEntriesByNumber) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  TestNetwork net;  // nothing to send; a safe place should anything be
  ASSERT_TRUE(net.ok()) << net.error();
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());
  CacheFile cache;
  // The heading and the blank line have to be skipped without taking up a place, so the four
  // entries land in array[0] to array[3], and the last byte of each MAC is its index plus one.
  const std::string good =
      "# addresses seen\n" +
      CacheLine("02-00-00-00-03-01", "198.51.100.101", "BROADCAST") + "\n" +
      CacheLine("02-00-00-00-03-02", "198.51.100.102", "UNICAST") +
      CacheLine("02-00-00-00-03-03", "203.0.113.103", "BROADCAST") +
      CacheLine("02-00-00-00-03-04", "203.0.113.104", "UNICAST");
  const ListingCase cases[] = {
      {"room for more", 10, 60000, 0, 4},
      {"room for two", 2, 60000, 0, 2},
      {"no time: the first entry read stays uncounted", 10, 0, 0, 0},
      {"no room", 0, 60000, 0, 0},
  };
  for (const ListingCase& c : cases) {
    cache.Write(good);
    LinkHandle handle;
    PrinterAddress array[10] = {};
    int32_t count = 1;
    EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, cache.path(),
                                    c.capacity, &count, XPRN_SEARCH_CACHE_LIST,
                                    1, c.timeoutMs),
              c.result)
        << c.name;
    // Listing adds to the count: from 1 it goes to 5 with room for more, to 3 with room for two,
    // and stays at 1 without time or room. Running out of either is not an error.
    EXPECT_EQ(count, 1 + c.counted) << c.name;
    for (int i = 0; i < c.counted; ++i) {
      EXPECT_EQ(array[i].mac[5], i + 1) << c.name;
    }
    EXPECT_EQ(handle.link->progress.load(), 100) << c.name;
    // With no time left the first entry is already in the array though the count leaves it out, so
    // callers must go by the count and not by what the array holds.
    if (c.timeoutMs == 0) {
      EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.101") << c.name;
    }
  }
  // An entry whose MAC does not scan ends the listing with 1.
  cache.Write(CacheLine("02-00-00-00-03-01", "198.51.100.101", "BROADCAST") +
              CacheLine("02-00", "198.51.100.102", "UNICAST") +
              CacheLine("02-00-00-00-03-03", "203.0.113.103", "BROADCAST"));
  LinkHandle handle;
  PrinterAddress array[4] = {};
  int32_t count = 0;
  EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, cache.path(), 4, &count,
                                  XPRN_SEARCH_CACHE_LIST, 1, 60000),
            1);
  // The third entry is well formed but lies behind the bad one, so it is not reached. Records
  // stored before a failure remain valid for the caller.
  EXPECT_EQ(count, 1) << "the entry before it counts";
  // Progress reaches 100 on failure too, so whoever watches it can tell that the listing is over,
  // but not how it ended.
  EXPECT_EQ(handle.link->progress.load(), 100);
}

// Of the four entries, .66 and .68 pass. The one at .67 gets no answer, and the one at .69 is
// answered by a printer whose MAC ends in 99 instead of 45. Dropped entries leave no gap, so the
// second match lands in array[1].
TEST(Search, CacheVerifiedKeepsEntriesWhosePrinterAnswersWithItsMac) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.65/29");
  sim::Printer* a = net.AddPrinter(subnet, "198.51.100.66/29", TestMac(4, 66));
  sim::Printer* c = net.AddPrinter(subnet, "198.51.100.68/29", TestMac(4, 0xab));
  net.AddPrinter(subnet, "198.51.100.69/29", TestMac(4, 0x99));
  ASSERT_TRUE(net.ok()) << net.error();
  CacheFile cache;
  cache.Write(
      CacheLine("02-00-00-00-04-42", "198.51.100.66", "BROADCAST") +
      // Nothing answers at .67.
      CacheLine("02-00-00-00-04-43", "198.51.100.67", "UNICAST") +
      // Recorded in capitals by some other program: still the same MAC.
      CacheLine("02-00-00-00-04-AB", "198.51.100.68", "UNICAST") +
      // Another printer answers at .69 now.
      CacheLine("02-00-00-00-04-45", "198.51.100.69", "UNICAST"));
  LinkHandle handle;
  NamespaceScope scope(net.HostNamespace());
  ASSERT_TRUE(scope.ok());
  PrinterAddress array[8] = {};
  int32_t count = 0;
  EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, cache.path(), 8, &count,
                                  XPRN_SEARCH_CACHE_VERIFIED, 1, 60000),
            0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Ipv4Text(array[0]), "198.51.100.66");
  // The record holds the MAC as bytes, so the capitals of the file are gone and the comparison
  // does not depend on case.
  EXPECT_EQ(MacOf(array[1]), "02-00-00-00-04-ab");
  EXPECT_EQ(Ipv4Text(array[1]), "198.51.100.68");
  EXPECT_EQ(handle.link->progress.load(), 100);
  EXPECT_FALSE(handle.link->datagramSocket.IsOpen());

  // Method 3 takes the address from the file alone and sends nothing.
  const size_t before = a->RequestCount() + c->RequestCount();
  char ip[32] = {};
  // This entry failed the verification above and is still found here, so verifying filters what
  // the caller gets and does not remove the entry from the file.
  EXPECT_EQ(XPRN_GetIPAddress(cache.path(), "02-00-00-00-04-43", ip, 32,
                              XPRN_SEARCH_CACHE_LIST, 1, 0),
            0);
  EXPECT_STREQ(ip, "198.51.100.67");
  EXPECT_EQ(a->RequestCount() + c->RequestCount(), before);
}

}  // namespace
}  // namespace wplx::test
