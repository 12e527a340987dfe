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

#include "device_id_text.h"
#include "device_uri.h"

namespace wplxapp {

// The URI and device ID texts are the CUPS backend's (tools/common), so
// that a queue moved between the two names the same printer.
using wplx::tools::DeviceIdText;
using wplx::tools::DeviceIdValue;
using wplx::tools::DeviceUri;
using wplx::tools::FormatDeviceUri;
using wplx::tools::MakeAndModel;

// The backend's parse, its warnings (unknown or repeated parameters) left
// aside: nullopt for a URI that can never name a printer.
std::optional<DeviceUri> ParseDeviceUri(std::string_view uri);

std::string FormatMac(const uint8_t* mac);
std::string FormatIpv4(const uint8_t* ipv4);
std::string Lower(std::string_view text);

// The comma-separated items of a value, spaces around them removed, empty
// ones dropped.
std::vector<std::string> SplitItems(std::string_view value);

// A printer name for a discovered printer: its make and model and the last
// three bytes of its MAC, in letters, digits and '_' only.
std::string PrinterNameFor(std::string_view deviceId, const std::string& mac);

}  // namespace wplxapp

#endif  // WPLX_PRINTER_APP_DEVICE_ID_H_
