/*
 * Extracts the text of a device ID record, looks up values in it by key, and builds a display name
 * from them. MakeAndModel makes its lookups through DeviceIdValue, where an empty result stands
 * for both a missing key and an empty value, so either one leads to the next alternative key.
 */
#include "device_id_text.h"

#include <cctype>

#include "clean_text.h"

namespace wplx::tools {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string DeviceIdText(std::span<const uint8_t> record) {
  if (record.size() <= 2) return {};
  std::string_view text(reinterpret_cast<const char*>(record.data() + 2), record.size() - 2);
  // Without a zero byte find gives npos, and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  return CleanText(text);
}

std::string DeviceIdValue(std::string_view deviceId, std::string_view key) {
  std::string wanted = Lower(key);
  while (!deviceId.empty()) {
    size_t end = deviceId.find(';');
    std::string_view field = deviceId.substr(0, end);
    deviceId = end == std::string_view::npos ? std::string_view() : deviceId.substr(end + 1);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // The first field with a matching name decides, even when its value is empty.
    if (Lower(name) != wanted) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

std::string MakeAndModel(std::string_view deviceId) {
  std::string make = DeviceIdValue(deviceId, "MFG");
  if (make.empty()) make = DeviceIdValue(deviceId, "MANUFACTURER");
  std::string model = DeviceIdValue(deviceId, "MDL");
  if (model.empty()) model = DeviceIdValue(deviceId, "MODEL");
  std::string out;
  if (model.empty()) {
    out = DeviceIdValue(deviceId, "DES");
    if (out.empty()) out = make.empty() ? "Unknown" : make;
  } else if (make.empty() || Lower(model).rfind(Lower(make), 0) == 0) {
    // The model already carries the make: "Acme" and "ACME 100" give "ACME 100", while "Acme" and
    // "100" give "Acme 100".
    out = model;
  } else {
    out = make + " " + model;
  }
  // Clean before cutting, because CutUtf8 finds character boundaries reliably only in valid UTF-8.
  return CutUtf8(CleanText(out), kMaxMakeAndModel);
}

}  // namespace wplx::tools
