// The address cache file: fixed-width lines "IPADDR_CACHE mac ip method",
// looked up by MAC text or by entry number, rewritten in place or appended,
// under an exclusive advisory lock taken without waiting.
#ifndef WPLXNET_DISCOVERY_ADDRESS_CACHE_H_
#define WPLXNET_DISCOVERY_ADDRESS_CACHE_H_

#include <cstdint>

namespace wplx {

constexpr uint32_t kCacheLineSize = 576;
constexpr uint32_t kCacheFieldChars = 62;
constexpr uint32_t kCacheTextSize = 64;

// macText and ipText are 64-byte buffers; index -1 looks up by MAC alone.
// 0 found (both buffers rewritten), 1 not found or file unusable.
int32_t ReadAddressCache(const char* path, char* macText, char* ipText,
                         int32_t index);

// 0 written, 1 bad argument, file missing, busy, or the write failed.
int32_t UpdateAddressCache(const char* path, const char* macText,
                           const char* ipText, const char* methodWord);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_ADDRESS_CACHE_H_
