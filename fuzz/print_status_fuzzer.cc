// A made-up status record reaches the link as the reply to its status read,
// over a real UDP socket pair. One poll's classification and the readiness
// rule must match a model written apart from the library's code; records
// longer than the status buffer, or empty, are no status.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/packet.h"
#include "fuzz/field_model.h"
#include "fuzz/loopback.h"
#include "services/print_status.h"
#include "wplxnet.h"

namespace {

fuzz::Piece StatusReply(const fuzz::Bytes& record, const PrinterLink* link, const fuzz::Loopback& loopback) {
  fuzz::Piece piece;
  piece.fixes = fuzz::kFixMagic | fuzz::kFixCode | fuzz::kFixSequence | fuzz::kFixLength | fuzz::kFixSession;
  piece.bytes.assign(16, 0);
  piece.bytes.insert(piece.bytes.end(), record.begin(), record.end());
  const wplx::CommandEntry* command = wplx::FindCommand("DataRead");
  loopback.Fit(&piece, wplx::ComposeCommandCode(command->baseCode, link->channelClass), link);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Loopback loopback;
  fuzz::Input input(data, size);
  const bool startRule = (input.Byte() & 1) != 0;
  fuzz::Bytes record = input.Rest();

  // What the link's 512-byte status buffer holds after the read.
  uint8_t buffer[wplx::kStatusRecordSize] = {};
  const bool fits = !record.empty() && record.size() <= sizeof buffer;
  if (fits) std::memcpy(buffer, record.data(), record.size());

  PrinterLink* link = loopback.OpenLink();
  int32_t level = 110;
  int32_t four = 4;
  XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four);
  loopback.Stage({StatusReply(record, link, loopback)}, false);
  if (startRule) {
    // One poll; a second one finds nothing more and fails, so the wait ends
    // with 0 exactly when the first record said ready.
    int32_t r = XPRN_StartPrint(link, 0, 20000);
    bool ready = fits && fuzz::ModelStartReadiness(buffer, sizeof buffer) == fuzz::ModelReadiness::Ready;
    if (r != (ready ? 0 : 1)) __builtin_trap();
  } else {
    int32_t r = XPRN_CheckPrint(link, 1, 60);
    int32_t expected = fits ? fuzz::ModelPrintStatus(buffer, sizeof buffer) : 1;
    if (r != expected) __builtin_trap();
  }
  loopback.CloseLink(&link);
  return 0;
}
