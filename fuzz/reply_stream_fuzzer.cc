// A made-up reply stream, pieces fitted more or less to the request in
// hand, reaches a link's stream socket through a real TCP connection on
// loopback, and then ends: framing by the announced length, cut packets,
// junk that stays in place, and the stream commands and exports.
#include <cstddef>
#include <cstdint>

#include "core/packet.h"
#include "fuzz/loopback.h"
#include "fuzz/reply_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Loopback loopback;
  fuzz::Input input(data, size);
  fuzz::Plan plan = fuzz::ReadPlan(&input);
  plan.flags &= static_cast<uint8_t>(~fuzz::kListenOnly);
  std::vector<fuzz::Piece> pieces = fuzz::ReadPieces(&input, 64);

  PrinterLink* link = loopback.OpenLink();
  if (!loopback.OpenStream(link)) __builtin_trap();
  static const uint16_t kClasses[] = {0, 0x0100, 0x0200, 0x0300};
  link->channelClass = kClasses[plan.flags & fuzz::kClassMask];
  // The stream exists for a session; DataRead takes it while the session
  // value is not 0.
  link->sessionId = (plan.flags & fuzz::kInSession) ? 0x1001 : 0x0001;
  const wplx::CommandEntry& command = wplx::kCommandTable[plan.command];
  const uint16_t code = wplx::ComposeCommandCode(command.baseCode, link->channelClass);
  for (fuzz::Piece& piece : pieces) loopback.Fit(&piece, code, link);
  loopback.Stage(std::move(pieces), true);
  fuzz::RunPlan(plan, link, true);
  loopback.CloseLink(&link);
  return 0;
}
