#include "support/bytes.h"

#include <cstdint>
#include <cstring>

namespace wplx {

int32_t TextCompare(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return -128;
  // strcmp may return any byte difference, -128 included (0x00 against
  // 0x80); only -1, 0 and 1 leave -128 meaning "missing" alone.
  int order = std::strcmp(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int32_t TextLength(const char* text) {
  if (text == nullptr) return -128;
  // A text of 2 GiB or more must not wrap into a negative length.
  size_t length = std::strlen(text);
  return length > static_cast<size_t>(INT32_MAX) ? INT32_MAX
                                                  : static_cast<int32_t>(length);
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
