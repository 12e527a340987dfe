// Print data: XPRN_DataWrite in pieces of one size into the printer's
// discarding sink, against a plain TCP client that sends the same framing
// and waits for the same 4-byte reply, and against a plain stream of the
// same packets that waits for nothing until the printer has taken them all.
#include <cstring>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/plain.h"

namespace bench {
namespace {

constexpr char kAddress[] = "127.0.12.2";
constexpr char kStreamAddress[] = "127.0.12.3";  // answers no DataWrite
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
  if (!printer || !streamPrinter) return false;
  streamPrinter->On(sim::Command::DataWrite).Always(sim::Reply().NoReply());

  Link link;
  if (XPRN_Open(link.get(), kAddress) != 0 ||
      XPRN_SessionStart(link.get(), "bench", "bench", "bench", 1, 2000) != 0) {
    Progress("data write: no session on %s", kAddress);
    return false;
  }
  PlainTcpClient framed(kAddress);
  PlainTcpClient stream(kStreamAddress);
  if (!framed.ok() || !stream.ok()) return false;

  const int rounds = options.smoke ? 1 : 9;
  for (const Piece& piece : kPieces) {
    std::vector<uint8_t> data(piece.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const int calls = options.smoke ? piece.smokeCalls : piece.calls;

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

    auto libraryCall = [&] {
      return XPRN_DataWrite(link.get(), data.data(), static_cast<int32_t>(piece.size),
                            &accepted, 1, kTimeoutMs) == 0 &&
             accepted == piece.size;
    };
    uint8_t reply[kReplySize];
    auto framedCall = [&] {
      return framed.Send(header.data(), header.size(), data.data(), data.size()) &&
             framed.ReadExactly(reply, sizeof reply) &&
             sim::GetU32(reply + sim::kHeaderSize) == piece.size;
    };
    // Library and framed client take turns call by call, so that whatever
    // else the machine does falls on both alike.
    auto alternatingPass = [&](int64_t* libraryNs, int64_t* framedNs) {
      for (int i = 0; i < calls; ++i) {
        int64_t start = WallNs();
        if (!libraryCall()) return false;
        *libraryNs += WallNs() - start;
        start = WallNs();
        if (!framedCall()) return false;
        *framedNs += WallNs() - start;
      }
      return true;
    };
    auto streamPass = [&] {
      const uint64_t before = streamPrinter->PrintedBytes();
      for (int i = 0; i < calls; ++i) {
        if (!stream.Send(header.data(), header.size(), data.data(), data.size())) return false;
      }
      return streamPrinter->WaitForPrintedBytes(before + uint64_t{piece.size} * calls, 60000);
    };

    // Warm-up: connection windows and allocator settle.
    int64_t ignored[2] = {0, 0};
    if (!alternatingPass(&ignored[0], &ignored[1]) || !streamPass()) return false;
    // Each figure is the median round's.
    Samples libraryNs;
    Samples framedNs;
    Samples streamNs;
    for (int round = 0; round < rounds; ++round) {
      int64_t library = 0;
      int64_t plain = 0;
      if (!alternatingPass(&library, &plain)) return false;
      libraryNs.Add(library);
      framedNs.Add(plain);
      int64_t start = WallNs();
      if (!streamPass()) return false;
      streamNs.Add(WallNs() - start);
    }
    const uint64_t bytes = uint64_t{piece.size} * calls;
    const double library = BytesPerSecond(bytes, libraryNs.Median());
    const double plainFramed = BytesPerSecond(bytes, framedNs.Median());
    const double plainStream = BytesPerSecond(bytes, streamNs.Median());
    Progress("data write %s: %d calls each", piece.name, calls * rounds);
    const bool targeted = piece.size == (1u << 20);
    table->Add({"data write", std::string(piece.name) + " vs framed TCP", Rate(library),
                Rate(plainFramed), Ratio(library / plainFramed), targeted ? ">= 0.8x" : "",
                targeted ? AtLeast(library / plainFramed, 0.8) : Verdict::None});
    table->Add({"data write", std::string(piece.name) + " vs stream", Rate(library),
                Rate(plainStream), Ratio(library / plainStream), "", Verdict::None});
  }
  XPRN_SessionEnd(link.get(), 1, 2000);
  return true;
}

}  // namespace bench
