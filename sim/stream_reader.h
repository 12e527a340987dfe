// Cuts one accepted stream into packets for its serving thread. Print data
// costs it what it costs a plain receiver that drops it: a large payload is
// received straight into a buffer that an earlier payload of the same size
// left behind, so it is neither copied in this process nor allocated anew.
#ifndef WPLXNET_SIM_STREAM_READER_H_
#define WPLXNET_SIM_STREAM_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/packet.h"

namespace sim {

class StreamReader {
 public:
  // Largest payload taken from a stream; a longer announcement is not a
  // packet, rather than a reason to reserve the memory.
  static constexpr uint32_t kMaxPayload = 64u << 20;

  enum class Result : uint8_t {
    Packet,     // *header and *payload hold the next packet
    End,        // the peer closed its side, or stop was set
    Broken,     // a receive failed
    Malformed,  // bytes that are not a packet header
  };

  // Blocks on fd until the next whole packet. Packets that came together
  // are handed out one per call before fd is read again; stop is checked
  // before each read of a payload that is still coming.
  Result Next(int fd, const std::atomic<bool>& stop, Header* header, Bytes* payload);

  // A spent payload's buffer, for the next payloads to be received into.
  void Recycle(Bytes buffer) { spare_ = std::move(buffer); }

 private:
  Result ReceiveInPlace(int fd, const std::atomic<bool>& stop, Header* header, Bytes* payload);
  static Result ReceiveRest(int fd, const std::atomic<bool>& stop, uint8_t* into, size_t count);

  // What came from the stream that no packet has taken yet: in_[at_, end_).
  // Allocated on the first read and left uninitialised: a thousand idle
  // streams should not cost a thousand touched buffers.
  std::unique_ptr<uint8_t[]> in_;
  size_t at_ = 0;
  size_t end_ = 0;
  Bytes spare_;
};

}  // namespace sim

#endif  // WPLXNET_SIM_STREAM_READER_H_
