// Why a search failed, or what it could not record, as the Ex forms report
// it on their link: on namespace networks with simulated printers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/discovery_fixture.h"
#include "wplxnet.h"

namespace wplx::test {
namespace {

int32_t LastReason(const PrinterLink* link) {
  int32_t reason = -1;
  EXPECT_EQ(XPRN_GetLastReason(link, &reason, nullptr), 0);
  return reason;
}

TEST(SearchReason, NoUsableInterface) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  TestNetwork onlyLoopback;
  ASSERT_TRUE(onlyLoopback.ok()) << onlyLoopback.error();
  LinkHandle handle;
  PrinterAddress array[2] = {};
  int32_t count = 0;
  char ip[32];
  NamespaceScope scope(onlyLoopback.HostNamespace());
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, nullptr, 2, &count,
                                  XPRN_SEARCH_BROADCAST, 1, 0),
            1);
  EXPECT_EQ(LastReason(handle.link), XPRN_REASON_NO_INTERFACE);
  EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, nullptr, "02-00-00-00-21-02", ip,
                                sizeof ip, XPRN_SEARCH_BROADCAST, 1, 0),
            1);
  EXPECT_EQ(LastReason(handle.link), XPRN_REASON_NO_INTERFACE);
}

// A printer answers the broadcast; where the cache file should be is a
// folder, so the find cannot be recorded: the search succeeds and says so.
// With a usable file the reason is none again, and a MAC that nobody has is
// not found.
TEST(SearchReason, CacheFileThatCannotTakeTheFindsAndNotFound) {
  WPLX_SKIP_WITHOUT_TEST_NETWORK();
  PrinterNetwork net;
  const int subnet = net.AddSubnet("198.51.100.1/29");
  net.AddPrinter(subnet, "198.51.100.2/29", TestMac(21, 2));
  ASSERT_TRUE(net.ok()) << net.error();
  char folder[] = "/tmp/wplxnet-search-reason.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  CacheFile cache;
  LinkHandle handle;
  PrinterAddress array[4] = {};
  char ip[32];
  {
    NamespaceScope scope(net.HostNamespace());
    ASSERT_TRUE(scope.ok());
    int32_t count = 0;
    EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, folder, 4, &count,
                                    XPRN_SEARCH_BROADCAST, 1, 0),
              0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(LastReason(handle.link), XPRN_REASON_CACHE_FILE);

    count = 0;
    EXPECT_EQ(XPRN_SearchPrintersEx(handle.link, array, cache.path(), 4,
                                    &count, XPRN_SEARCH_BROADCAST, 1, 0),
              0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(LastReason(handle.link), XPRN_REASON_NONE);

    EXPECT_EQ(XPRN_GetIPAddressEx(handle.link, cache.path(),
                                  "02-00-00-00-21-03", ip, sizeof ip,
                                  XPRN_SEARCH_BROADCAST, 1, 0),
              1);
    EXPECT_EQ(LastReason(handle.link), XPRN_REASON_NOT_FOUND);
  }
  ::rmdir(folder);
}

}  // namespace
}  // namespace wplx::test
