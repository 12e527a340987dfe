// The unicast scan: XPRN_SearchPrintersEx by unicast scan over a namespace
// network on which every host address answers, against a plain loop that
// sends the same GetNicInfo request to each address in turn on one socket
// and blocks for each reply.
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/plain.h"

#include "support/test_network.h"

namespace bench {

namespace {

constexpr char kNetwork[] = "198.51.100.";
constexpr int kProbeBudgetMs = 200;  // what the scan gives one address

std::string HostAddress(int host) { return kNetwork + std::to_string(host); }

// The namespace's name from its /run/netns path.
std::string NamespaceName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

bool RunUnicastScan(const Options& options, Table* table) {
  const std::string whyNot = wplx::test::NetworkUnavailableReason();
  if (!whyNot.empty()) {
    table->Note("unicast scan: skipped (" + whyNot + ")");
    return true;
  }
  // A /24 for the figures; a /28 keeps the smoke run short.
  const int prefix = options.smoke ? 28 : 24;
  const int hosts = (1 << (32 - prefix)) - 2;
  const std::string suffix = "/" + std::to_string(prefix);

  wplx::test::TestNetwork net;
  const int subnet = net.AddSubnet(HostAddress(1) + suffix);
  const std::string printerHost = net.AddPrinterHost(subnet, HostAddress(2) + suffix);
  if (!net.ok() || printerHost.empty()) {
    Progress("unicast scan: %s", net.error().c_str());
    return false;
  }
  // One printer host that carries every other address of the subnet; its
  // printer, bound to the any-address, answers from whichever was asked.
  for (int host = 3; host <= hosts; ++host) {
    if (wplx::test::RunIp({"-n", NamespaceName(printerHost), "addr", "add",
                           HostAddress(host) + suffix, "dev", "eth0"}) != 0) {
      Progress("unicast scan: cannot add %s", HostAddress(host).c_str());
      return false;
    }
  }
  sim::Config remote = LeanPrinter(HostAddress(2));
  remote.netnsPath = printerHost;
  // The scanning host's own address answers too.
  sim::Config local = LeanPrinter(HostAddress(1));
  local.netnsPath = net.HostNamespace();
  auto remotePrinter = StartPrinter(remote);
  auto localPrinter = StartPrinter(local);
  if (!remotePrinter || !localPrinter) return false;

  const int rounds = options.smoke ? 1 : 5;
  bool ok = true;
  int64_t libraryNs = 0;
  int64_t plainNs = 0;
  int libraryFound = 0;
  int plainFound = 0;
  const bool entered = wplx::test::RunInNamespace(net.HostNamespace(), [&] {
    Link link;
    std::vector<PrinterAddress> found(static_cast<size_t>(hosts) + 2);
    auto libraryScan = [&] {
      int32_t count = 0;
      int64_t start = WallNs();
      int32_t result = XPRN_SearchPrintersEx(link.get(), found.data(), nullptr,
                                             static_cast<int32_t>(found.size()), &count,
                                             XPRN_SEARCH_UNICAST, 1, 60000);
      libraryNs += WallNs() - start;
      libraryFound = count;
      return result == 0 && count == hosts;
    };
    // The request the printers received from the library.
    if (!libraryScan()) {
      ok = false;
      return;
    }
    const sim::Bytes request = EncodeRequest(remotePrinter->Requests().back());
    PlainUdpClient plain(HostAddress(1));
    std::vector<sockaddr_in> peers;
    for (int host = 1; host <= hosts; ++host) peers.push_back(PrinterSocketAddress(HostAddress(host)));
    auto plainScan = [&] {
      int answered = 0;
      int64_t start = WallNs();
      for (const sockaddr_in& peer : peers) {
        if (plain.RoundTripTo(peer, request, kProbeBudgetMs) >= 0) ++answered;
      }
      plainNs += WallNs() - start;
      plainFound = answered;
      return answered == hosts;
    };
    // The first rounds above filled the neighbour tables; start afresh.
    if (!plainScan()) {
      ok = false;
      return;
    }
    libraryNs = 0;
    plainNs = 0;
    for (int round = 0; round < rounds && ok; ++round) ok = libraryScan() && plainScan();
  });
  if (!entered || !ok) {
    Progress("unicast scan: library found %d, plain loop %d of %d", libraryFound, plainFound,
             hosts);
    return false;
  }
  const double probes = static_cast<double>(hosts) * rounds;
  const double library = static_cast<double>(libraryNs) / probes;
  const double plain = static_cast<double>(plainNs) / probes;
  table->Add({"unicast scan", "per address, /" + std::to_string(prefix) + " all answering",
              Duration(library), Duration(plain), Ratio(library / plain), "", Verdict::None});
  Progress("unicast scan: %d addresses x %d rounds", hosts, rounds);
  return true;
}

}  // namespace bench
