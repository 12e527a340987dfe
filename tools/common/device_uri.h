// The device URI that names one printer by its MAC address, as the CUPS
// backend and the Printer Application both take and print it:
// wplx://MAC[/][?ip=A.B.C.D][&contimeout=SECONDS]
#ifndef WPLXNET_TOOLS_COMMON_DEVICE_URI_H_
#define WPLXNET_TOOLS_COMMON_DEVICE_URI_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wplx::tools {

constexpr int kDefaultConnectTimeoutS = 300;
constexpr int kMaxConnectTimeoutS = 30 * 24 * 3600;

struct DeviceUri {
  std::string mac;          // aa-bb-cc-dd-ee-ff, lower case
  std::string lastAddress;  // dotted IPv4, or empty
  int connectTimeoutS = kDefaultConnectTimeoutS;
};

// A URI that can never work has no uri and says why in error; one that
// works may still carry warnings (unknown or repeated parameters), which a
// program that cannot show them may ignore.
struct UriCheck {
  std::optional<DeviceUri> uri;
  std::string error;
  std::vector<std::string> warnings;
};

UriCheck ParseDeviceUri(std::string_view text);

// wplx://MAC?ip=ADDRESS, as listings print it.
std::string FormatDeviceUri(std::string_view mac, std::string_view address);

}  // namespace wplx::tools

#endif  // WPLXNET_TOOLS_COMMON_DEVICE_URI_H_
