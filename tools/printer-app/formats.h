// Document formats from the printer's own word: the languages its device
// ID lists under CMD: (or COMMAND SET:), mapped to MIME media types. Jobs in
// those formats go to the printer unchanged; raw data
// (application/octet-stream) is always taken. Nothing is converted here.
#ifndef WPLX_PRINTER_APP_FORMATS_H_
#define WPLX_PRINTER_APP_FORMATS_H_

#include <string>
#include <string_view>
#include <vector>

namespace wplxapp {

inline constexpr const char* kRawFormat = "application/octet-stream";
inline constexpr const char* kPwgRaster = "image/pwg-raster";
inline constexpr const char* kAppleRaster = "image/urf";

struct PrinterFormats {
  // MIME types in the order the device ID names them, each once; raw
  // (application/octet-stream) is not among them.
  std::vector<std::string> types;
  // The languages of the device ID that map to none of the known types.
  std::vector<std::string> unknownLanguages;

  bool Takes(std::string_view type) const;
  // Passed-through types other than the two raster ones.
  std::vector<std::string> DocumentTypes() const;
};

// The MIME type of one language name of a device ID, or empty.
std::string MimeTypeForLanguage(std::string_view language);
PrinterFormats FormatsFromDeviceId(std::string_view deviceId);

// The native format a printer's driver declares: the one document type it
// takes, a type of this application's own standing for a set of several
// (whose members are pass-through filters into it), or raw for none.
std::string DriverFormatFor(const PrinterFormats& formats);

// Every document type that can be passed through, and every set of two or
// more of them (and JPEG alone): the filters are fixed before the system
// runs, so all sets are registered up front.
const std::vector<std::string>& PassThroughTypes();
std::vector<std::vector<std::string>> PassThroughSets();
std::string SetFormat(const std::vector<std::string>& types);

// A sentence for the printer's page: what it takes and, for raw only, why.
std::string FormatsSummary(const PrinterFormats& formats);

}  // namespace wplxapp

#endif  // WPLX_PRINTER_APP_FORMATS_H_
