// The text forms of a PrinterAddress and the scans that read them back.
#ifndef WPLXNET_DISCOVERY_ADDRESS_TEXT_H_
#define WPLXNET_DISCOVERY_ADDRESS_TEXT_H_

#include <cstdint>

#include "wplxnet.h"

namespace wplx {

constexpr int kAddressTextSize = 64;

// "%02x-%02x-%02x-%02x-%02x-%02x" into a cleared 64-byte buffer.
void FormatMacText(const uint8_t mac[6], char text[kAddressTextSize]);

// "%d.%d.%d.%d" into a cleared 64-byte buffer; address in network order.
void FormatIpv4Text(const uint8_t ipv4[4], char text[kAddressTextSize]);

// Dotted text of a host-order address, into a cleared 64-byte buffer.
void FormatHostOrderAddress(uint32_t address, char text[kAddressTextSize]);

// Six hexadecimal groups separated by '-' (any length, low 8 bits each).
// Writes the 6 bytes and returns true only when all six scan.
bool ScanMacText(const char* text, uint8_t mac[6]);

// Four decimal numbers separated by '.', low 8 bits each. Writes the 4
// bytes and returns true only when all four scan.
bool ScanIpv4Text(const char* text, uint8_t ipv4[4]);

// In place, byte by byte, with the locale's lower-case mapping.
void LowerCase(char* text);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_ADDRESS_TEXT_H_
