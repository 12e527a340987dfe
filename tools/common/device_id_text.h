// A printer's device ID (KEY:value;KEY:value;) as the programs that show
// printers read it: the record's text, a value by key, make and model.
#ifndef WPLXNET_TOOLS_COMMON_DEVICE_ID_TEXT_H_
#define WPLXNET_TOOLS_COMMON_DEVICE_ID_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wplx::tools {

// The text of a device ID record: behind its two length bytes, up to the
// first zero byte, control characters removed.
std::string DeviceIdText(std::span<const uint8_t> record);

// The value of KEY in "KEY:value;KEY:value;", key compared without case,
// blanks around the value removed; empty when absent.
std::string DeviceIdValue(std::string_view deviceId, std::string_view key);

// "Make Model" as CUPS shows it (make-and-model): MFG/MANUFACTURER and
// MDL/MODEL, the make left out when the model already starts with it, DES
// when there is no model, the make alone when there is neither, "Unknown"
// when there is nothing. Cleaned, at most kMaxMakeAndModel bytes.
constexpr size_t kMaxMakeAndModel = 127;
std::string MakeAndModel(std::string_view deviceId);

}  // namespace wplx::tools

#endif  // WPLXNET_TOOLS_COMMON_DEVICE_ID_TEXT_H_
