// Turns at the search port for the searches of one host.
//
// A broadcast search collects its answers on UDP port 8611 of any local
// address. Printers answer a search to the host's address, and the kernel
// hands a unicast datagram to one socket only, so two searches listening at
// once would each see only part of the answers. The searches of this
// library therefore take turns: one search at a time per network namespace
// holds the turn (a listening abstract-namespace Unix socket, free to any
// user and given back by the kernel when its holder exits) and listens on
// the port; every other search connects to the holder, sends its own
// request, and is handed every answer the holder collects while it waits.
// The holder lets waiters connect only once it listens on the port, so
// that no waiter's request can be answered while nobody listens.
// When the holder's listen ends, it hands the turn and its socket on the
// port to a waiter (descriptors passed over the connection), so that the
// port is never without a listener while somebody still waits: answers
// that come meanwhile wait in that socket for the new holder. Without a
// hand-over (the waiter gone, the message refused) a waiter takes the turn
// afresh once it sees the holder go. Nobody waits past its own time limit.
#ifndef WPLXNET_DISCOVERY_LISTEN_TURN_H_
#define WPLXNET_DISCOVERY_LISTEN_TURN_H_

#include <cstdint>
#include <span>

#include "core/link.h"
#include "support/descriptor.h"
#include "wplxnet.h"

namespace wplx {

class ListenTurn {
 public:
  enum class Role { None, Holder, Waiter };

  // Takes the turn, or else a place as a waiter of its holder, before the
  // deadline (a NowMs value). Role::None when neither could be had in time
  // or the turn cannot work here at all; see Unavailable().
  Role Take(uint32_t deadline);
  Role role() const { return role_; }
  // Holder: lets waiters connect. Called once the port is listened on;
  // until then they are refused and look again.
  void Admit();
  // Unix sockets cannot be made here (a sandbox, descriptors used up): a
  // search then listens without taking turns, as one alone on the host.
  bool Unavailable() const { return unavailable_; }

  // Holder: admits the waiters that have connected since the last call and
  // hands them these records (each kPrinterAddressSize bytes). A waiter
  // that cannot take them is let go: it takes the turn in its stead.
  void HandOut(std::span<const uint8_t> records);

  // Holder whose listen is over: passes the turn and portSocket (its
  // socket on the port) to the first waiter that takes them. True when one
  // did; the caller then closes its own descriptors as usual.
  bool HandOver(int portSocket);

  // Receive's result when the turn was handed to this waiter: it is now
  // the holder, and TakeHandedPort gives the socket on the port.
  static constexpr int32_t kHandedOver = -2;

  // Waiter: waits up to waitMs for records handed out by the holder and
  // copies at most out.size() bytes of whole records into out. Returns the
  // number of bytes, 0 when none came, -1 when the holder has gone (the
  // turn is free to be taken again), or kHandedOver.
  int32_t Receive(std::span<uint8_t> out, uint32_t waitMs);
  Descriptor TakeHandedPort() { return std::move(handedPort_); }

  // Gives the turn or the waiter's place back.
  void Release();

 private:
  Role role_ = Role::None;
  bool unavailable_ = false;
  // Lets in the waiters that have connected since the last call.
  void AcceptWaiters();
  // The turn and the port socket of a hand-over message, checked to be what
  // a holder of this library passes; false (both closed) otherwise.
  bool TakeOver(Descriptor turn, Descriptor port);

  Descriptor socket_;  // the turn itself, or the waiter's connection
  Descriptor handedPort_;
  static constexpr int kMaxWaiters = 32;
  Descriptor waiters_[kMaxWaiters];
};

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_LISTEN_TURN_H_
