#include "sim/stream_reader.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

constexpr size_t kChunk = 256u << 10;
// A payload from this size on is taken for the first of a run of equal
// ones (print data), and the next one is received in its place. Smaller
// packets come many to a read into the chunk and are copied out of it.
constexpr size_t kInPlaceFrom = 16u << 10;

bool PacketHeader(const uint8_t* bytes, size_t size, Header* header) {
  return DecodeHeader(bytes, size, header) && header->length <= StreamReader::kMaxPayload;
}

}  // namespace

StreamReader::Result StreamReader::Next(int fd, const std::atomic<bool>& stop, Header* header,
                                        Bytes* payload) {
  if (!in_) in_.reset(new uint8_t[kChunk]);
  for (;;) {
    const size_t held = end_ - at_;
    if (held >= kHeaderSize) {
      if (!PacketHeader(in_.get() + at_, held, header)) return Result::Malformed;
      const uint8_t* begin = in_.get() + at_ + kHeaderSize;
      const size_t have = std::min<size_t>(held - kHeaderSize, header->length);
      at_ += kHeaderSize + have;
      *payload = std::move(spare_);
      if (have == header->length) {
        payload->assign(begin, begin + have);
        return Result::Packet;
      }
      // Sized first: a reused buffer of that size is not filled again.
      payload->resize(header->length);
      std::copy(begin, begin + have, payload->begin());
      return ReceiveRest(fd, stop, payload->data() + have, header->length - have);
    }
    // Less than a header left: it moves to the front, more is read behind.
    std::memmove(in_.get(), in_.get() + at_, held);
    at_ = 0;
    end_ = held;
    if (stop.load()) return Result::End;
    if (spare_.size() >= kInPlaceFrom) return ReceiveInPlace(fd, stop, header, payload);
    ssize_t n = ::recv(fd, in_.get() + end_, kChunk - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? Result::End : Result::Broken;
  }
}

// The rest of the header into in_ and what follows it straight into the
// spare buffer, as much as the payload that buffer last held; then the rest
// of the payload, if any, in its place. What came after the payload waits
// in in_.
StreamReader::Result StreamReader::ReceiveInPlace(int fd, const std::atomic<bool>& stop,
                                                  Header* header, Bytes* payload) {
  const size_t guess = std::min(spare_.size(), kChunk);  // what follows fits in in_
  size_t got = 0;  // of the payload
  while (end_ < kHeaderSize) {
    iovec parts[2] = {{in_.get() + end_, kHeaderSize - end_}, {spare_.data(), guess}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? Result::End : Result::Broken;
    const size_t headPart = std::min(static_cast<size_t>(n), kHeaderSize - end_);
    end_ += headPart;
    got = static_cast<size_t>(n) - headPart;
    if (end_ < kHeaderSize && stop.load()) return Result::End;
  }
  at_ = end_ = 0;
  if (!PacketHeader(in_.get(), kHeaderSize, header)) return Result::Malformed;
  const size_t length = header->length;
  if (got > length) {
    // The first bytes of the packets that follow.
    std::memcpy(in_.get(), spare_.data() + length, got - length);
    end_ = got - length;
    got = length;
  }
  *payload = std::move(spare_);
  payload->resize(length);
  return ReceiveRest(fd, stop, payload->data() + got, length - got);
}

StreamReader::Result StreamReader::ReceiveRest(int fd, const std::atomic<bool>& stop,
                                               uint8_t* into, size_t count) {
  while (count > 0) {
    if (stop.load()) return Result::End;
    ssize_t n = ::recv(fd, into, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? Result::End : Result::Broken;
    into += n;
    count -= static_cast<size_t>(n);
  }
  return Result::Packet;
}

}  // namespace sim
