// UTF-8 <-> UTF-16BE with the mark FE FF, Basic Multilingual Plane only.
// The UTF-8 decoder is lenient by design (printers and hosts rely on it):
// it ignores bit 6 of a lead byte and the marker bits of continuations.
#ifndef WPLXNET_SUPPORT_UTF_H_
#define WPLXNET_SUPPORT_UTF_H_

#include <cstdint>

namespace wplx {

// outCapacity 0 means no bound (the caller guarantees 2 + 2 * inLength
// bytes); a capacity of 1 cannot hold the mark and gives -1. Returns bytes
// written including the mark, or -1.
int32_t Utf8ToUtf16Be(uint8_t* out, uint32_t outCapacity, const uint8_t* in,
                      uint32_t inLength);

// in points at the mark; inLength counts the bytes behind it (an odd last
// byte is a unit whose low byte is taken as zero). outCapacity 0 means no
// bound (3 bytes per unit). Returns UTF-8 bytes written, or -1.
int32_t Utf16BeToUtf8(uint8_t* out, uint32_t outCapacity, const uint8_t* in,
                      uint32_t inLength);

}  // namespace wplx

#endif  // WPLXNET_SUPPORT_UTF_H_
