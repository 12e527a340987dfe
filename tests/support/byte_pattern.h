// Reproducible test data: the same bytes for the same size and seed.
#ifndef WPLXNET_TESTS_SUPPORT_BYTE_PATTERN_H_
#define WPLXNET_TESTS_SUPPORT_BYTE_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testing_support {

// Pseudo-random, so that a piece lost, doubled or moved by any distance
// shows in a comparison.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

}  // namespace testing_support

#endif  // WPLXNET_TESTS_SUPPORT_BYTE_PATTERN_H_
