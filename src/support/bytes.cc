#include "support/bytes.h"

#include <cstring>

namespace wplx {

int32_t TextCompare(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return -128;
  return std::strcmp(a, b);
}

int32_t TextLength(const char* text) {
  if (text == nullptr) return -128;
  return static_cast<int32_t>(std::strlen(text));
}

void ByteCopy(const void* source, void* destination, int64_t count) {
  if (source == nullptr || destination == nullptr || source == destination ||
      count <= 0)
    return;
  std::memmove(destination, source, static_cast<size_t>(count));
}

void ByteFill(void* buffer, int value, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  std::memset(buffer, value, static_cast<size_t>(count));
}

int32_t BytesEqual(const void* a, const void* b, int64_t count) {
  if (a == nullptr || b == nullptr) return -128;
  if (count <= 0) return 1;
  return std::memcmp(a, b, static_cast<size_t>(count)) == 0 ? 1 : 0;
}

}  // namespace wplx
