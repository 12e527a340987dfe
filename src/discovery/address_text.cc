/*
 * Turns MAC and IPv4 addresses from bytes into text and back. Both scans first try a strict
 * hand-written parser for the form written here, and hand whatever it rejects to sscanf, which
 * also takes looser spellings. The two routes must agree on the bytes they give, since callers
 * cannot tell which one ran.
 */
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
  // The highest byte goes first whatever the machine's byte order: 0xC0A80001 gives 192.168.0.1.
  const uint8_t bytes[4] = {
      static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
      static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  FormatIpv4Text(bytes, text);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The form this system writes, "hh-hh-hh-hh-hh-hh" and nothing after, read
// without the scanner: the same bytes the scan gives, at a fraction of its
// cost (a listing reads one per entry).
bool ScanPlainMac(const char* text, uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i) {
    const char* pair = text + 3 * i;
    // Each character is read only once the one before it has proved to be a digit, so a short text
    // is never read past its terminator.
    const int high = HexDigit(pair[0]);
    const int low = high < 0 ? -1 : HexDigit(pair[1]);
    if (low < 0 || pair[2] != (i == 5 ? '\0' : '-')) return false;
    mac[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// "d.d.d.d" of one to three digits each and nothing after, likewise.
bool ScanPlainIpv4(const char* text, uint8_t ipv4[4]) {
  for (int i = 0; i < 4; ++i) {
    int value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
      // Three digits keep value at 999 or below; 256 to 999 still pass and are cut to their low 8
      // bits, so 256 gives 0, as in the scanner route.
      if (++digits > 3) return false;
      value = value * 10 + (*text - '0');
    }
    if (digits == 0 || *text != (i == 3 ? '\0' : '.')) return false;
    ++text;
    ipv4[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

bool ScanMacText(const char* text, uint8_t mac[6]) {
  if (text == nullptr) return false;
  if (ScanPlainMac(text, mac)) return true;
  unsigned int v[6] = {};
  // Reached by texts such as "1-2-3-4-5-6", or with something after the sixth group, which sscanf
  // ignores.
  if (std::sscanf(text, "%x-%x-%x-%x-%x-%x", &v[0], &v[1], &v[2], &v[3],
                  &v[4], &v[5]) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

bool ScanIpv4Text(const char* text, uint8_t ipv4[4]) {
  if (text == nullptr) return false;
  if (ScanPlainIpv4(text, ipv4)) return true;
  int v[4] = {};
  if (std::sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) {
    return false;
  }
  for (int i = 0; i < 4; ++i) ipv4[i] = static_cast<uint8_t>(v[i]);
  return true;
}

void LowerCase(char* text) {
  if (text == nullptr) return;
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 become where char is signed.
  for (; *text != '\0'; ++text) {
    *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
  }
}

}  // namespace wplx
