// Print data: XPRN_DataWrite in pieces of one size into the printer's
// discarding sink, against a plain TCP client that sends the same framing
// and waits for the same 4-byte reply, and against a plain stream of the
// same packets that waits for nothing until the printer has taken them all;
// each into the simulated printer and into the plain C receiver.
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/plain.h"

namespace bench {
namespace {

constexpr char kAddress[] = "127.0.12.2";
constexpr char kStreamAddress[] = "127.0.12.3";  // answers no DataWrite
constexpr char kPlainAddress[] = "127.0.12.21";
constexpr uint32_t kTimeoutMs = 10000;
constexpr size_t kReplySize = sim::kHeaderSize + 4;

struct Piece {
  const char* name;
  uint32_t size;
  int calls;       // per round
  int smokeCalls;  // per round with --smoke
};

const Piece kPieces[] = {
    {"4 KiB", 4u << 10, 2000, 20},
    {"64 KiB", 64u << 10, 500, 10},
    {"1 MiB", 1u << 20, 60, 4},
};

double BytesPerSecond(uint64_t bytes, double ns) {
  return ns <= 0 ? 0 : static_cast<double>(bytes) * 1e9 / ns;
}

}  // namespace

bool RunDataWrite(const Options& options, Table* table) {
  auto printer = StartPrinter(LeanPrinter(kAddress));
  auto streamPrinter = StartPrinter(LeanPrinter(kStreamAddress));
  PlainPeer peer(kPlainAddress);
  if (!printer || !streamPrinter || !peer.ok()) {
    if (!peer.ok()) Progress("data write: no plain printer on %s", kPlainAddress);
    return false;
  }
  streamPrinter->On(sim::Command::DataWrite).Always(sim::Reply().NoReply());

  Link link;
  Link plainLink;
  for (auto [on, address] : {std::pair{&link, kAddress}, std::pair{&plainLink, kPlainAddress}}) {
    if (XPRN_Open(on->get(), address) != 0 ||
        XPRN_SessionStart(on->get(), "bench", "bench", "bench", 1, 2000) != 0) {
      Progress("data write: no session on %s", address);
      return false;
    }
  }
  PlainTcpClient framed(kAddress);
  PlainTcpClient framedOnPeer(kPlainAddress);
  PlainTcpClient stream(kStreamAddress);
  PlainTcpClient streamOnPeer(kPlainAddress);
  if (!framed.ok() || !framedOnPeer.ok() || !stream.ok() || !streamOnPeer.ok()) return false;

  const int rounds = options.smoke ? 1 : 9;
  // Each round is cut into slices; every slice times each series in turn,
  // the streamed ones included, so that all of them see the same machine.
  const int slices = options.smoke ? 1 : 10;
  for (const Piece& piece : kPieces) {
    std::vector<uint8_t> data(piece.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const int calls = options.smoke ? piece.smokeCalls : piece.calls;
    const int perSlice = std::max(calls / slices, 1);

    // The baselines send the header that the printer received from the
    // library.
    uint32_t accepted = 0;
    if (XPRN_DataWrite(link.get(), data.data(), static_cast<int32_t>(piece.size), &accepted, 1,
                       kTimeoutMs) != 0) {
      return false;
    }
    auto recorded = printer->Requests();
    if (recorded.empty()) return false;
    const sim::Bytes header = [&] {
      sim::Request headerOnly = recorded.back();
      headerOnly.payload.clear();
      return EncodeRequest(headerOnly);  // announces the piece's length
    }();

    auto libraryCall = [&](PrinterLink* on) {
      return XPRN_DataWrite(on, data.data(), static_cast<int32_t>(piece.size), &accepted, 1,
                            kTimeoutMs) == 0 &&
             accepted == piece.size;
    };
    uint8_t reply[kReplySize];
    auto framedCall = [&](PlainTcpClient* client) {
      return client->Send(header.data(), header.size(), data.data(), data.size()) &&
             client->ReadExactly(reply, sizeof reply) &&
             sim::GetU32(reply + sim::kHeaderSize) == piece.size;
    };
    // Series, in the order of the calls: library and framed client into
    // the simulator, then into the plain printer.
    enum { kLibrarySim, kFramedSim, kLibraryPeer, kFramedPeer, kStreamSim, kStreamPeer, kSeries };
    auto timed = [](int64_t* total, auto&& call) {
      int64_t start = WallNs();
      bool ok = call();
      *total += WallNs() - start;
      return ok;
    };
    // The four call series run in a fresh order every time: a call right
    // after one into the simulator meets what its thread still does after
    // its reply, which a fixed order would put on one series only.
    auto call = [&](int which) {
      switch (which) {
        case kLibrarySim: return libraryCall(link.get());
        case kFramedSim: return framedCall(&framed);
        case kLibraryPeer: return libraryCall(plainLink.get());
        default: return framedCall(&framedOnPeer);
      }
    };
    int order[4] = {kLibrarySim, kFramedSim, kLibraryPeer, kFramedPeer};
    std::mt19937 shuffle(1);
    auto slice = [&](int64_t* ns) {
      for (int i = 0; i < perSlice; ++i) {
        std::shuffle(std::begin(order), std::end(order), shuffle);
        for (int which : order) {
          if (!timed(&ns[which], [&] { return call(which); })) return false;
        }
      }
      // The streams: every piece sent without waiting, timed until the
      // printer has taken them all.
      bool ok = timed(&ns[kStreamSim], [&] {
        const uint64_t before = streamPrinter->PrintedBytes();
        for (int i = 0; i < perSlice; ++i) {
          if (!stream.Send(header.data(), header.size(), data.data(), data.size())) return false;
        }
        return streamPrinter->WaitForPrintedBytes(before + uint64_t{piece.size} * perSlice, 60000);
      });
      ok = ok && timed(&ns[kStreamPeer], [&] {
        const uint64_t before = peer.Received();
        for (int i = 0; i < perSlice; ++i) {
          if (!streamOnPeer.Send(header.data(), header.size(), data.data(), data.size())) return false;
        }
        const int64_t until = WallNs() + int64_t{60} * 1000000000;
        while (peer.Received() < before + uint64_t{piece.size} * perSlice) {
          if (WallNs() > until) return false;
          sched_yield();
        }
        return true;
      });
      streamOnPeer.Drain();  // the plain printer answers every piece
      return ok;
    };

    // Warm-up: connection windows and allocator settle.
    int64_t ignored[kSeries] = {};
    if (!slice(ignored)) return false;
    // Each figure is the median round's.
    Samples ns[kSeries];
    for (int round = 0; round < rounds; ++round) {
      int64_t total[kSeries] = {};
      for (int s = 0; s < slices; ++s) {
        if (!slice(total)) return false;
      }
      for (int k = 0; k < kSeries; ++k) ns[k].Add(total[k]);
    }
    const uint64_t bytes = uint64_t{piece.size} * perSlice * slices;
    double rate[kSeries];
    for (int k = 0; k < kSeries; ++k) rate[k] = BytesPerSecond(bytes, ns[k].Median());
    Progress("data write %s: %d calls each", piece.name, perSlice * slices * rounds);
    const std::string name = piece.name;
    const bool large = piece.size == (1u << 20);
    auto row = [&](const std::string& what, int library, int baseline, const char* target,
                   double limit) {
      const double ratio = rate[library] / rate[baseline];
      table->Add({"data write", name + " " + what, Rate(rate[library]), Rate(rate[baseline]),
                  Ratio(ratio), target, limit > 0 ? AtLeast(ratio, limit) : Verdict::None});
    };
    row("vs framed TCP, plain peer", kLibraryPeer, kFramedPeer, large ? ">= 0.8x" : "",
        large ? 0.8 : 0);
    row("vs framed TCP, simulator", kLibrarySim, kFramedSim, "", 0);
    row("vs stream, plain peer", kLibraryPeer, kStreamPeer, "", 0);
    row("vs stream, simulator", kLibrarySim, kStreamSim, "", 0);
    // The simulator as the peer of the framed client, against the plain
    // receiver: figures through the simulator measure the library only
    // where this is near 1.
    row("framed client: simulator vs plain peer", kFramedSim, kFramedPeer,
        large ? "" : ">= 0.9x", large ? 0 : 0.9);
  }
  XPRN_SessionEnd(link.get(), 1, 2000);
  XPRN_SessionEnd(plainLink.get(), 1, 2000);
  return true;
}

}  // namespace bench
