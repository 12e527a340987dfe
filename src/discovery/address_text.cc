#include "discovery/address_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace wplx {

void FormatMacText(const uint8_t mac[6], char text[kAddressTextSize]) {
  std::memset(text, 0, kAddressTextSize);
  std::snprintf(text, kAddressTextSize, "%02x-%02x-%02x-%02x-%02x-%02x",
                mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void FormatIpv4Text(const uint8_t ipv4[4], char text[kAddressTextSize]) {
  std::memset(text, 0, kAddressTextSize);
  std::snprintf(text, kAddressTextSize, "%d.%d.%d.%d", ipv4[0], ipv4[1],
                ipv4[2], ipv4[3]);
}

void FormatHostOrderAddress(uint32_t address, char text[kAddressTextSize]) {
  const uint8_t bytes[4] = {
      static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
      static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  FormatIpv4Text(bytes, text);
}

bool ScanMacText(const char* text, uint8_t mac[6]) {
  if (text == nullptr) return false;
  unsigned int v[6] = {};
  if (std::sscanf(text, "%x-%x-%x-%x-%x-%x", &v[0], &v[1], &v[2], &v[3],
                  &v[4], &v[5]) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

bool ScanIpv4Text(const char* text, uint8_t ipv4[4]) {
  if (text == nullptr) return false;
  int v[4] = {};
  if (std::sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) {
    return false;
  }
  for (int i = 0; i < 4; ++i) ipv4[i] = static_cast<uint8_t>(v[i]);
  return true;
}

void LowerCase(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
  }
}

}  // namespace wplx
