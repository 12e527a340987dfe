/*
 * Maps the languages in a printer's device ID to MIME types and picks the one format its driver
 * declares. FormatsFromDeviceId builds the PrinterFormats that DriverFormatFor and FormatsSummary
 * read. A declared set format is found among the registered filters only because DriverFormatFor
 * and the code that walks PassThroughSets both take its name from SetFormat.
 */
#include "formats.h"

#include <algorithm>
#include <cctype>

#include "device_id.h"

namespace wplxapp {

namespace {

struct Language {
  const char* name;  // upper case, spaces, '-' and '_' removed
  const char* type;
  const char* label;
};

// Well-known language names as printers write them in their device IDs.
constexpr Language kLanguages[] = {
    {"PDF", "application/pdf", "PDF"},
    {"POSTSCRIPT", "application/postscript", "PostScript"},
    {"POSTSCRIPT2", "application/postscript", "PostScript"},
    {"POSTSCRIPT3", "application/postscript", "PostScript"},
    {"PS", "application/postscript", "PostScript"},
    {"PS2", "application/postscript", "PostScript"},
    {"PS3", "application/postscript", "PostScript"},
    {"PCL", "application/vnd.hp-PCL", "PCL"},
    {"PCL5", "application/vnd.hp-PCL", "PCL"},
    {"PCL5C", "application/vnd.hp-PCL", "PCL"},
    {"PCL5E", "application/vnd.hp-PCL", "PCL"},
    {"PCLXL", "application/vnd.hp-PCLXL", "PCL XL"},
    {"PCL6", "application/vnd.hp-PCLXL", "PCL XL"},
    {"PXL", "application/vnd.hp-PCLXL", "PCL XL"},
    {"PWG", "image/pwg-raster", "PWG raster"},
    {"PWGRASTER", "image/pwg-raster", "PWG raster"},
    {"URF", "image/urf", "Apple raster"},
    {"APPLERASTER", "image/urf", "Apple raster"},
    {"JPEG", "image/jpeg", "JPEG"},
    {"JPG", "image/jpeg", "JPEG"},
};

// Brings spellings to the form of the table's names, so "pcl-xl" and "PCL XL" both give "PCLXL".
// Other punctuation stays and prevents a match.
std::string Key(std::string_view language) {
  std::string key;
  for (char c : language) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

// Several rows share a type; the first one decides, so rows of one type need the same label.
const char* LabelFor(std::string_view type) {
  for (const Language& language : kLanguages)
    if (type == language.type) return language.label;
  return "";
}

// Short names for the set formats, in PassThroughTypes() order.
constexpr const char* kShortNames[] = {"pdf", "postscript", "pcl", "pclxl", "jpeg"};

}  // namespace

bool PrinterFormats::Takes(std::string_view type) const {
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::vector<std::string> PrinterFormats::DocumentTypes() const {
  std::vector<std::string> out;
  for (const std::string& type : types)
    if (type != kPwgRaster && type != kAppleRaster) out.push_back(type);
  return out;
}

std::string MimeTypeForLanguage(std::string_view language) {
  std::string key = Key(language);
  for (const Language& known : kLanguages)
    if (key == known.name) return known.type;
  return {};
}

PrinterFormats FormatsFromDeviceId(std::string_view deviceId) {
  PrinterFormats formats;
  std::string list = DeviceIdValue(deviceId, "CMD");
  // The long key is read only when CMD is missing or empty; the two lists are never merged.
  if (list.empty()) list = DeviceIdValue(deviceId, "COMMAND SET");
  for (const std::string& language : SplitItems(list)) {
    std::string type = MimeTypeForLanguage(language);
    if (type.empty()) {
      formats.unknownLanguages.push_back(language);
    } else if (!formats.Takes(type)) {
      // Aliases collapse here: "PS,PCL,PS3" gives PostScript, then PCL. Unknown names are kept as
      // written, repeats included.
      formats.types.push_back(type);
    }
  }
  return formats;
}

const std::vector<std::string>& PassThroughTypes() {
  // SetFormat uses positions in this list as indexes into kShortNames, so a type added here needs
  // its short name at the same place there, or the lookup runs past the end.
  static const std::vector<std::string> kTypes = {
      "application/pdf", "application/postscript", "application/vnd.hp-PCL",
      "application/vnd.hp-PCLXL", "image/jpeg"};
  return kTypes;
}

std::string SetFormat(const std::vector<std::string>& types) {
  std::string format = "application/vnd.wplx";
  const auto& all = PassThroughTypes();
  // Walks the fixed list, not the argument, so the order in which a device ID names its languages
  // does not matter: JPEG then PDF still gives application/vnd.wplx.pdf.jpeg.
  for (size_t i = 0; i < all.size(); ++i)
    if (std::find(types.begin(), types.end(), all[i]) != types.end())
      format += std::string(".") + kShortNames[i];
  return format;
}

std::vector<std::vector<std::string>> PassThroughSets() {
  const auto& all = PassThroughTypes();
  std::vector<std::vector<std::string>> sets;
  // Bit i of the mask selects type i, so mask 5 is PDF with PCL. Five types make 31 masks, of
  // which 27 are kept; each further type roughly doubles that.
  for (unsigned mask = 1; mask < (1u << all.size()); ++mask) {
    std::vector<std::string> set;
    for (size_t i = 0; i < all.size(); ++i)
      if (mask & (1u << i)) set.push_back(all[i]);
    // JPEG alone too: PAPPL itself turns JPEG into raster unless a filter
    // into the printer's own format is found first.
    if (set.size() >= 2 || (set.size() == 1 && set[0] == "image/jpeg")) sets.push_back(set);
  }
  return sets;
}

std::string DriverFormatFor(const PrinterFormats& formats) {
  std::vector<std::string> documents = formats.DocumentTypes();
  // A printer that names only raster languages also ends up here, since DocumentTypes leaves those
  // out.
  if (documents.empty()) return kRawFormat;
  // JPEG alone falls through to SetFormat and becomes application/vnd.wplx.jpeg, the single-member
  // set PassThroughSets keeps for it.
  if (documents.size() == 1 && documents.front() != "image/jpeg") return documents.front();
  return SetFormat(documents);
}

std::string FormatsSummary(const PrinterFormats& formats) {
  // Looks at all types, raster included, so a raster-only printer gets the second sentence
  // although its driver format is raw.
  if (formats.types.empty()) {
    std::string why = formats.unknownLanguages.empty()
                          ? "its device ID lists no printer language"
                          : "its device ID lists only languages this application does not "
                            "know (";
    for (size_t i = 0; i < formats.unknownLanguages.size(); ++i)
      why += (i ? ", " : "") + formats.unknownLanguages[i];
    if (!formats.unknownLanguages.empty()) why += ")";
    return "Raw data only: " + why +
           ", so jobs are taken as application/octet-stream and sent unchanged.";
  }
  std::string text = "Formats passed through unchanged: ";
  for (size_t i = 0; i < formats.types.size(); ++i)
    text += (i ? ", " : "") + std::string(LabelFor(formats.types[i]));
  return text + "; and raw data.";
}

}  // namespace wplxapp
