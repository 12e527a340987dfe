// The texts that name a printer of this application: its device URI
// (wplx://aa-bb-cc-dd-ee-ff?ip=A.B.C.D, the form the CUPS backend uses) and
// its IEEE 1284 device ID (KEY:value;KEY:value;).
#ifndef WPLX_PRINTER_APP_DEVICE_ID_H_
#define WPLX_PRINTER_APP_DEVICE_ID_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wplxapp {

struct DeviceUri {
  std::string mac;          // aa-bb-cc-dd-ee-ff, lower case
  std::string lastAddress;  // dotted IPv4, or empty
};

// nullopt for anything but wplx://MAC[/][?name=value&...] with a well-formed
// MAC and ip=; other names are passed over.
std::optional<DeviceUri> ParseDeviceUri(std::string_view uri);
std::string FormatDeviceUri(const std::string& mac, const std::string& address);

std::string FormatMac(const uint8_t* mac);
std::string FormatIpv4(const uint8_t* ipv4);
std::string Lower(std::string_view text);

// The text of a device ID record: behind its two length bytes, up to the
// first zero byte.
std::string DeviceIdText(const uint8_t* record, size_t length);
// The value of KEY in "KEY:value;KEY:value;", key compared without case.
std::string DeviceIdValue(std::string_view text, std::string_view key);
// "MAKE MODEL" from MFG/MDL (or DES), "Unknown" when it names none.
std::string MakeAndModel(std::string_view deviceId);
// The comma-separated items of a value, spaces around them removed, empty
// ones dropped.
std::vector<std::string> SplitItems(std::string_view value);

// A printer name for a discovered printer: its make and model and the last
// three bytes of its MAC, in letters, digits and '_' only.
std::string PrinterNameFor(std::string_view deviceId, const std::string& mac);

}  // namespace wplxapp

#endif  // WPLX_PRINTER_APP_DEVICE_ID_H_
