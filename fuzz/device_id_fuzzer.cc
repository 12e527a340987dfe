// The field search of device ID and status records against a model written
// apart from the library's code: same answer (none, or the same text) for
// any record, record size, key and item, and no byte read beyond the
// record size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/field_model.h"
#include "fuzz/loopback.h"
#include "services/identity.h"

namespace {

const char* const kKeys[] = {"MDL:", "DES:", "CMD:", "DBS:", "PID:", "DOC:", "DSC:", "MFG:"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const auto item = static_cast<int32_t>(static_cast<int8_t>(input.Byte()));
  const uint8_t keyChoice = input.Byte();
  std::string key;
  if (keyChoice < 8 * 28) {
    key = kKeys[keyChoice % 8];
  } else {
    // A key of the input's own, up to its first zero byte.
    fuzz::Bytes bytes = input.Take(keyChoice % 8);
    key.assign(bytes.begin(), bytes.end());
    key = key.substr(0, key.find('\0'));
  }
  const uint8_t cut = input.Byte();
  fuzz::Bytes rest = input.Rest();
  // The record in an allocation of its exact size; the size handed over may
  // be smaller than what is there.
  const size_t held = rest.size();
  auto* record = static_cast<uint8_t*>(std::malloc(held == 0 ? 1 : held));
  if (held != 0) std::memcpy(record, rest.data(), held);
  auto recordSize = static_cast<uint32_t>(cut == 0 ? held : std::min<size_t>(held, cut - 1u));

  const char* found = wplx::FindDeviceIdField(record, recordSize, key.c_str(), item);
  std::optional<std::string> expected = fuzz::ModelField(record, recordSize, key, item);
  if (found == nullptr) {
    if (expected) __builtin_trap();
  } else {
    if (!expected || expected->compare(found) != 0 || std::strlen(found) >= wplx::kFieldResultSize)
      __builtin_trap();
  }
  std::free(record);
  return 0;
}
