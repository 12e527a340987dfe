// Basic byte and text routines with the results that callers rely on:
// missing pointers never compare equal and never crash.
#ifndef WPLXNET_SUPPORT_BYTES_H_
#define WPLXNET_SUPPORT_BYTES_H_

#include <cstdint>

namespace wplx {

// 0 only when both texts are present and equal byte for byte, otherwise -1
// or 1 by the first differing byte (unsigned); -128 when either is missing,
// so a missing text never equals a key or a name.
int32_t TextCompare(const char* a, const char* b);

// Bytes before the terminating zero (at most INT32_MAX); -128 for a missing
// text.
int32_t TextLength(const char* text);

// Correct for overlapping ranges; nothing for a missing pointer, equal
// pointers or a count of 0 or less.
void ByteCopy(const void* source, void* destination, int64_t count);

// Nothing for a missing buffer or a count of 0 or less.
void ByteFill(void* buffer, int value, int64_t count);

// 1 when the first count bytes are equal, 0 when not, -128 for a missing
// pointer. Does not stop at a zero byte; a count of 0 or less gives 1.
int32_t BytesEqual(const void* a, const void* b, int64_t count);

// Big-endian loads and stores of wire numbers.
inline uint16_t LoadBe16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t LoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace wplx

#endif  // WPLXNET_SUPPORT_BYTES_H_
