/*
 * Converts the texts that identify a printer: a device URI into its parts, address bytes into
 * text, a comma list into items, and a device ID with a MAC into a printer name. The functions
 * share no state, so they can be called in any order.
 */
#include "device_id.h"

#include <cctype>
#include <cstdio>

namespace wplxapp {

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so a char above 0x7f has to pass through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<DeviceUri> ParseDeviceUri(std::string_view uri) {
  return wplx::tools::ParseDeviceUri(uri).uri;
}

std::string FormatMac(const uint8_t* mac) {
  char text[32];
  snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
  return text;
}

std::string FormatIpv4(const uint8_t* ipv4) {
  char text[32];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
  return text;
}

std::vector<std::string> SplitItems(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    size_t end = value.find(',');
    std::string_view item = Trim(value.substr(0, end));
    if (!item.empty()) items.emplace_back(item);
    // Without this break, npos + 1 would wrap to 0, remove nothing and loop forever.
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

std::string PrinterNameFor(std::string_view deviceId, const std::string& mac) {
  std::string base = deviceId.empty() ? std::string("WPLX") : MakeAndModel(deviceId);
  std::string name;
  // Each run of other characters becomes one '_', with none in front: "Acme  X-1" gives
  // "Acme_X_1".
  for (char c : base) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (plain)
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
    if (name.size() >= 48) break;
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  if (name.empty()) name = "WPLX";
  std::string suffix;
  // Skips the first three bytes of a full MAC: aa-bb-cc-dd-ee-ff gives ddeeff. A shorter text is
  // used whole, less its dashes.
  for (char c : mac.size() >= 17 ? mac.substr(9) : mac)
    if (c != '-') suffix += c;
  return name + "_" + suffix;
}

}  // namespace wplxapp
