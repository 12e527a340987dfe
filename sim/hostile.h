// A hostile printer: shapers that change how replies leave the simulated
// printer (sim/printer.h), for tests of how the host side bears them.
//
//   printer.On(sim::Command::GetDeviceID)
//       .Once(sim::Reply().Shape(sim::hostile::Trickle(5)));
//   sim::hostile::OnEveryCommand(printer, sim::Reply().Copies(2));
//
// Bad magic, truncation, copies sent one by one, status words and foreign
// session values need no shaper: Action already has them.
#ifndef WPLXNET_SIM_HOSTILE_H_
#define WPLXNET_SIM_HOSTILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/printer.h"

namespace sim::hostile {

// The reply one byte at a time, intervalMs apart: on a stream one segment
// per byte, on UDP one datagram per byte (each of them too short to be a
// packet).
Shaper Trickle(uint32_t intervalMs);

// Junk datagrams around the reply: `before` of them ahead of it and `after`
// behind it, spaced so that the receiver's queue does not overflow
// (perMs datagrams each millisecond). The junk cycles through the reply
// with its magic spoilt, datagrams of 0 to 15 bytes, and the reply itself
// sent from each of foreignAddresses (local addresses that are not the
// printer's). On a stream the shaper sends the reply alone.
Shaper Flood(int before, int after, std::vector<std::string> foreignAddresses,
             int perMs = 20);

// The first `bytes` bytes of the reply, then the stream closed (or reset,
// when reset is set). On UDP the cut reply as one datagram.
Shaper CutAfter(size_t bytes, bool reset);

// The reply behind a header that announces `announced` payload bytes, of
// which only the first `sent` follow (at most the reply's own payload,
// padded with zeros beyond it).
Shaper Announce(uint32_t announced, size_t sent);

// The reply twice: two datagrams, or on a stream both copies in one write
// (so that they arrive together; Action::Copies writes them one by one, and
// the second may wait for the first to be acknowledged).
Shaper Twice();

// action for every command the printer knows.
void OnEveryCommand(Printer& printer, const Action& action);

}  // namespace sim::hostile

#endif  // WPLXNET_SIM_HOSTILE_H_
