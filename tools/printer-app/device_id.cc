#include "device_id.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace wplxapp {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

bool IsMacText(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool separator = i % 3 == 2;
    if (separator ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

bool IsIpv4Text(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<DeviceUri> ParseDeviceUri(std::string_view uri) {
  constexpr std::string_view kScheme = "wplx://";
  if (uri.size() < kScheme.size() || Lower(uri.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  size_t hostEnd = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, hostEnd);
  std::string_view query;
  if (hostEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(hostEnd);
    if (tail.front() == '/') tail.remove_prefix(1);
    if (!tail.empty() && tail.front() != '?') return std::nullopt;
    if (!tail.empty()) query = tail.substr(1);
  }
  if (!IsMacText(host)) return std::nullopt;
  DeviceUri parsed;
  parsed.mac = Lower(host);
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view item = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t equals = item.find('=');
    std::string_view name = item.substr(0, equals);
    std::string value(equals == std::string_view::npos ? std::string_view()
                                                       : item.substr(equals + 1));
    if (name == "ip") {
      if (!IsIpv4Text(value)) return std::nullopt;
      parsed.lastAddress = value;
    }
  }
  return parsed;
}

std::string FormatDeviceUri(const std::string& mac, const std::string& address) {
  return "wplx://" + mac + "?ip=" + address;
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

std::string DeviceIdText(const uint8_t* record, size_t length) {
  if (length <= 2) return {};
  const char* text = reinterpret_cast<const char*>(record + 2);
  return std::string(text, strnlen(text, length - 2));
}

std::string DeviceIdValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t end = text.find(';');
    std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    field = Trim(field);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos && Lower(Trim(field.substr(0, colon))) == Lower(key))
      return std::string(Trim(field.substr(colon + 1)));
  }
  return {};
}

std::string MakeAndModel(std::string_view deviceId) {
  std::string make = DeviceIdValue(deviceId, "MFG");
  if (make.empty()) make = DeviceIdValue(deviceId, "MANUFACTURER");
  std::string model = DeviceIdValue(deviceId, "MDL");
  if (model.empty()) model = DeviceIdValue(deviceId, "MODEL");
  if (model.empty()) {
    std::string description = DeviceIdValue(deviceId, "DES");
    return description.empty() ? "Unknown" : description;
  }
  if (make.empty() || Lower(model).rfind(Lower(make), 0) == 0) return model;
  return make + " " + model;
}

std::vector<std::string> SplitItems(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    size_t end = value.find(',');
    std::string_view item = Trim(value.substr(0, end));
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

std::string PrinterNameFor(std::string_view deviceId, const std::string& mac) {
  std::string base = deviceId.empty() ? std::string("WPLX") : MakeAndModel(deviceId);
  std::string name;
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
  for (char c : mac.size() >= 17 ? mac.substr(9) : mac)
    if (c != '-') suffix += c;
  return name + "_" + suffix;
}

}  // namespace wplxapp
