// The plain-socket clients that the library is measured against: what a
// program would do with the same bytes and no library, written as directly
// as the sockets allow (blocking calls, no time slices, no copies).
#ifndef WPLXNET_BENCH_PLAIN_H_
#define WPLXNET_BENCH_PLAIN_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "sim/packet.h"
#include "sim/printer.h"

namespace bench {

// A request exactly as the simulated printer recorded it.
sim::Bytes EncodeRequest(const sim::Request& request);

class PlainSocket {
 public:
  PlainSocket() = default;
  explicit PlainSocket(int fd) : fd_(fd) {}
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;
  ~PlainSocket();
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// UDP to port 8611 of one address.
class PlainUdpClient {
 public:
  explicit PlainUdpClient(const std::string& address);
  bool ok() const { return socket_.Valid(); }

  // Sends request and blocks until the printer's reply to it (same code
  // with the reply bit, same sequence, from the printer's address) has
  // come, at most timeoutMs. The reply's size, or -1.
  int RoundTrip(const sim::Bytes& request, int timeoutMs);
  // Sends request to another address of the same socket (a probe loop).
  int RoundTripTo(const sockaddr_in& peer, const sim::Bytes& request, int timeoutMs);
  const uint8_t* reply() const { return buffer_; }

 private:
  PlainSocket socket_;
  sockaddr_in peer_{};
  int timeoutMs_ = -1;  // the receive limit set on the socket
  uint8_t buffer_[65536];
};

// TCP to port 8611 of one address, blocking.
class PlainTcpClient {
 public:
  explicit PlainTcpClient(const std::string& address);
  bool ok() const { return connected_; }

  // Header and payload in one gathered send, without copying the payload.
  bool Send(const uint8_t* header, size_t headerSize, const uint8_t* payload,
            size_t payloadSize);
  bool ReadExactly(uint8_t* out, size_t count);
  // Reads and drops whatever has arrived, without waiting.
  void Drain();

 private:
  PlainSocket socket_;
  bool connected_ = false;
};

sockaddr_in PrinterSocketAddress(const std::string& address);

}  // namespace bench

#endif  // WPLXNET_BENCH_PLAIN_H_
