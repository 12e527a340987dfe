// What a command's reply is stored into, one type per kind of target, so
// that the compiler checks what each caller hands to RunCommand and what
// each reply handler receives. The room a target offers is the reply length
// that travels beside it.
#ifndef WPLXNET_CORE_REPLY_TARGET_H_
#define WPLXNET_CORE_REPLY_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <variant>

#include "support/memory.h"
#include "wplxnet.h"

namespace wplx {

struct PortConfigEntry;

// Room for raw bytes, laid out as the command's handler writes them: a port
// table, a PrinterAddress record, the two version bytes, the session
// information block.
class ByteRoom {
 public:
  constexpr ByteRoom() = default;
  constexpr ByteRoom(std::nullptr_t) {}
  constexpr ByteRoom(uint8_t* bytes) : bytes_(bytes) {}
  ByteRoom(PortConfigEntry* table)
      : bytes_(reinterpret_cast<uint8_t*>(table)) {}
  ByteRoom(PrinterAddress* record)
      : bytes_(reinterpret_cast<uint8_t*>(record)) {}
  uint8_t* get() const { return bytes_; }
  bool operator==(const ByteRoom&) const = default;

 private:
  uint8_t* bytes_ = nullptr;
};

// A 32-bit number stored in host order.
using NumberTarget = uint32_t*;
// A slot that receives a new allocation holding the whole payload.
using BufferSlot = Buffer*;
// A slot holding the address of the next free PrinterAddress of an array;
// each record stored moves it on.
using RecordCursor = uint8_t**;

class ReplyTarget {
 public:
  constexpr ReplyTarget() = default;
  constexpr ReplyTarget(std::nullptr_t) {}
  constexpr ReplyTarget(ByteRoom room) : target_(room) {}
  constexpr ReplyTarget(uint8_t* bytes) : target_(ByteRoom(bytes)) {}
  ReplyTarget(PortConfigEntry* table) : target_(ByteRoom(table)) {}
  ReplyTarget(PrinterAddress* record) : target_(ByteRoom(record)) {}
  constexpr ReplyTarget(NumberTarget number) : target_(number) {}
  constexpr ReplyTarget(BufferSlot slot) : target_(slot) {}
  constexpr ReplyTarget(RecordCursor cursor) : target_(cursor) {}

  bool IsNone() const {
    return std::holds_alternative<std::monostate>(target_);
  }
  // The target of kind T; a null T when there is none. *matches is false
  // when the target is of another kind.
  template <typename T>
  T As(bool* matches) const {
    *matches = true;
    if (IsNone()) return T{};
    if (const T* held = std::get_if<T>(&target_)) return *held;
    *matches = false;
    return T{};
  }
  // Where a number is stored at the start of the room, for the byte and
  // number kinds; null for the others and for none.
  uint8_t* StartOfRoom() const;

 private:
  std::variant<std::monostate, ByteRoom, NumberTarget, BufferSlot, RecordCursor>
      target_;
};

}  // namespace wplx

#endif  // WPLXNET_CORE_REPLY_TARGET_H_
