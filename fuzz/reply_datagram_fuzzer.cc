// Made-up reply datagrams, fitted more or less to the request in hand,
// reach a link through a real UDP socket pair: the transport's look and
// read, the engine's matching and status mapping, every reply handler and
// the exports built on them.
#include <cstddef>
#include <cstdint>

#include "core/packet.h"
#include "fuzz/loopback.h"
#include "fuzz/reply_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Loopback loopback;
  fuzz::Input input(data, size);
  fuzz::Plan plan = fuzz::ReadPlan(&input);
  std::vector<fuzz::Piece> pieces = fuzz::ReadPieces(&input, 64);

  PrinterLink* link = loopback.OpenLink();
  static const uint16_t kClasses[] = {0, 0x0100, 0x0200, 0x0300};
  link->channelClass = kClasses[plan.flags & fuzz::kClassMask];
  if (plan.flags & fuzz::kInSession) link->sessionId = 0x1001;
  if (plan.flags & fuzz::kListenOnly) link->mode = wplx::LinkMode::ListenOnly;
  const wplx::CommandEntry& command = wplx::kCommandTable[plan.command];
  const uint16_t code = wplx::ComposeCommandCode(command.baseCode, link->channelClass);
  for (fuzz::Piece& piece : pieces) loopback.Fit(&piece, code, link);
  loopback.Stage(std::move(pieces), false);
  fuzz::RunPlan(plan, link, false);
  loopback.CloseLink(&link);
  return 0;
}
