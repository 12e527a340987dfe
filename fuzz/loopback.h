// A printer that is no simulator: two sockets on a loopback address through
// which a fuzz target hands a link the reply bytes it made up, so that the
// library's real receive path (transport, engine, reply handlers) reads
// them. One instance per target process; every iteration opens a fresh
// link on it and leaves nothing behind.
#ifndef WPLXNET_FUZZ_LOOPBACK_H_
#define WPLXNET_FUZZ_LOOPBACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/link.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Reads the fuzz input front to back; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  Bytes Take(size_t count);
  Bytes Rest() { return Take(size_ - at_); }
  bool Empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// How a piece of made-up reply is fitted to the request in hand before it
// goes out: each bit repairs one header field, so that most pieces get past
// the transport and the engine's matching to the reply handlers.
enum Fix : uint8_t {
  kFixMagic = 1,
  kFixCode = 2,
  kFixSequence = 4,
  kFixLength = 8,
  kFromForeign = 16,  // datagrams: sent from another address than the peer's
  kFixSession = 32,
};

struct Piece {
  uint8_t fixes = 0;
  Bytes bytes;
};

// Pieces of the form [fixes][length, 2 bytes][bytes], at most maxPieces.
std::vector<Piece> ReadPieces(Input* input, size_t maxPieces);

class Loopback {
 public:
  // Binds the printer's sockets; aborts the process when it cannot.
  Loopback();

  // A fresh link whose datagram socket talks to the printer (Unicast).
  PrinterLink* OpenLink();
  // Opens the link's stream socket toward the printer and takes the
  // printer's end of the connection.
  bool OpenStream(PrinterLink* link);
  // Closes the link and whatever the printer still holds of it.
  void CloseLink(PrinterLink** link);

  // The header fields the piece is repaired to: the reply to request code
  // `code` on `link` as it stands.
  void Fit(Piece* piece, uint16_t code, const PrinterLink* link) const;
  // The pieces go out once the link's first request has reached the
  // printer (the link drops whatever waits before it sends): as datagrams
  // to the link's port, or one after another on the printer's end of the
  // stream, which is then ended.
  void Stage(std::vector<Piece> pieces, bool stream);

  // Installed as the link's CancelCheck, so called on the link's thread
  // at every pass of its waits: sends the staged pieces once the request is
  // there, and from then on stops the waits as soon as nothing is left
  // unread or two passes in a row have taken nothing off the link's
  // sockets, so that no wait sits out its deadline on a socket that will
  // not change (empty, ended, or holding bytes that the call does not read).
  static int Cancel();

 private:
  bool RequestArrived() const;
  // What the link's sockets hold unread; changes whenever the link takes
  // something off them.
  uint64_t Unconsumed() const;
  void SendDatagrams();
  void SendStream();
  void Drain();

  std::vector<Piece> staged_;
  bool stagedOnStream_ = false;
  bool delivered_ = true;
  uint64_t lastUnconsumed_ = 0;
  int unchangedPasses_ = 0;

  int udp_ = -1;
  int foreign_ = -1;
  int listener_ = -1;
  int streamEnd_ = -1;
  uint16_t port_ = 0;
  PrinterLink* current_ = nullptr;
};

// The printer's address; the foreign sender is the next one.
constexpr const char* kPrinterAddress = "127.0.11.250";
constexpr const char* kForeignAddress = "127.0.11.251";

}  // namespace fuzz

#endif  // WPLXNET_FUZZ_LOOPBACK_H_
