// Simulated printers and library links set up the same way for every group.
#ifndef WPLXNET_BENCH_FIXTURE_H_
#define WPLXNET_BENCH_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "bench/plain_peer.h"
#include "sim/printer.h"
#include "wplxnet.h"

namespace bench {

// A printer on address that keeps no requests and discards print data, so
// that long runs cost the printer no more per request than the first.
sim::Config LeanPrinter(const std::string& address);

// Started, or none with the reason on stderr.
std::unique_ptr<sim::Printer> StartPrinter(const sim::Config& config);

// The plain C printer (bench/plain_peer.h), stopped when dropped.
class PlainPeer {
 public:
  explicit PlainPeer(const std::string& address) : peer_(plain_peer_start(address.c_str())) {}
  ~PlainPeer() { plain_peer_stop(peer_); }
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;
  bool ok() const { return peer_ != nullptr; }
  uint64_t Received() const { return plain_peer_received(peer_); }

 private:
  plain_peer* peer_;
};

// A link made with XPRN_Init and released when dropped.
class Link {
 public:
  Link() { XPRN_Init(&link_); }
  ~Link() {
    if (link_ != nullptr) {
      XPRN_Close(link_);
      XPRN_Terminate(&link_);
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  PrinterLink* get() const { return link_; }

 private:
  PrinterLink* link_ = nullptr;
};

}  // namespace bench

#endif  // WPLXNET_BENCH_FIXTURE_H_
