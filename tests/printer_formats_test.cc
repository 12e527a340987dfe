// The Printer Application's helpers that need no PAPPL: the formats a
// device ID names, the driver format standing for them, device URIs and
// printer names. Expected values are written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(WPLX_HAVE_PRINTER_APP_CORE)
#include "device_id.h"
#include "formats.h"

namespace {

using wplxapp::DriverFormatFor;
using wplxapp::FormatsFromDeviceId;
using Types = std::vector<std::string>;

TEST(PrinterFormats, LanguagesOfTheDeviceIdMapToMimeTypes) {
  struct Case {
    const char* deviceId;
    Types types;
    Types unknown;
  } const kCases[] = {
      {"MFG:ACME;MDL:PX 1;CMD:PDF,JPEG;", {"application/pdf", "image/jpeg"}, {}},
      // Case and the usual spellings; each type once.
      {"CMD:pdf,Jpeg,JPEG,PWGRaster,PDF;",
       {"application/pdf", "image/jpeg", "image/pwg-raster"},
       {}},
      {"CMD:PWG,PWG-RASTER,URF;", {"image/pwg-raster", "image/urf"}, {}},
      // The key under its long name.
      {"MFG:ACME;COMMAND SET:ACMEPL,PDF;", {"application/pdf"}, {"ACMEPL"}},
      {"MFG:ACME;CMD:ACMEPL,ACMEPX;", {}, {"ACMEPL", "ACMEPX"}},
      {"MFG:ACME;MDL:PX 1;", {}, {}},
      {"", {}, {}},
      // A value not closed by ';' still counts; empty items do not.
      {"CMD:,PDF,,", {"application/pdf"}, {}},
  };
  for (const Case& c : kCases) {
    wplxapp::PrinterFormats formats = FormatsFromDeviceId(c.deviceId);
    EXPECT_EQ(formats.types, c.types) << c.deviceId;
    EXPECT_EQ(formats.unknownLanguages, c.unknown) << c.deviceId;
  }
}

TEST(PrinterFormats, DriverFormatStandsForTheSetOfPassedThroughTypes) {
  struct Case {
    const char* deviceId;
    const char* driverFormat;
  } const kCases[] = {
      {"CMD:ACMEPL;", "application/octet-stream"},
      {"CMD:URF;", "application/octet-stream"},  // raster only: PAPPL's raster interface
      {"CMD:PDF;", "application/pdf"},
      {"CMD:PDF,URF;", "application/pdf"},
      // JPEG alone needs a filter of its own, or PAPPL would make raster of it.
      {"CMD:JPEG;", "application/vnd.wplx.jpeg"},
      {"CMD:JPEG,PDF;", "application/vnd.wplx.pdf.jpeg"},
      {"CMD:URF,JPEG,PDF,PWG;", "application/vnd.wplx.pdf.jpeg"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(DriverFormatFor(FormatsFromDeviceId(c.deviceId)), c.driverFormat) << c.deviceId;

  // Every set format a printer can get has its filters registered.
  std::vector<std::string> registered;
  for (const auto& set : wplxapp::PassThroughSets()) registered.push_back(wplxapp::SetFormat(set));
  EXPECT_EQ(registered.size(), 27u);  // 26 sets of two or more, and JPEG alone
  for (const char* id : {"CMD:JPEG;", "CMD:JPEG,PDF;", "CMD:URF,JPEG,PDF,PWG;"}) {
    std::string format = DriverFormatFor(FormatsFromDeviceId(id));
    EXPECT_NE(std::find(registered.begin(), registered.end(), format), registered.end()) << id;
  }
}

TEST(PrinterFormats, SummarySaysWhatIsTakenAndWhyOnlyRaw) {
  EXPECT_EQ(wplxapp::FormatsSummary(FormatsFromDeviceId("CMD:PDF,URF;")),
            "Formats passed through unchanged: PDF, Apple raster; and raw data.");
  EXPECT_EQ(wplxapp::FormatsSummary(FormatsFromDeviceId("CMD:ACMEPL;")),
            "Raw data only: its device ID lists only languages this application does not know "
            "(ACMEPL), so jobs are taken as application/octet-stream and sent unchanged.");
  EXPECT_EQ(wplxapp::FormatsSummary(FormatsFromDeviceId("MFG:ACME;")),
            "Raw data only: its device ID lists no printer language, so jobs are taken as "
            "application/octet-stream and sent unchanged.");
}

TEST(PrinterDeviceUri, TakesTheBackendsUrisAndRefusesOthers) {
  auto parsed = wplxapp::ParseDeviceUri("wplx://02-00-00-AB-CD-EF?ip=198.51.100.5");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mac, "02-00-00-ab-cd-ef");
  EXPECT_EQ(parsed->lastAddress, "198.51.100.5");
  parsed = wplxapp::ParseDeviceUri("WPLX://02-00-00-ab-cd-ef/?contimeout=5&ip=203.0.113.9");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->lastAddress, "203.0.113.9");
  EXPECT_TRUE(wplxapp::ParseDeviceUri("wplx://02-00-00-ab-cd-ef")->lastAddress.empty());
  // What only makes the backend warn still names the printer here.
  parsed = wplxapp::ParseDeviceUri("wplx://02-00-00-ab-cd-ef?colour=1&ip=198.51.100.7");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->lastAddress, "198.51.100.7");
  for (const char* bad : {"wplx://", "wplx://02-00-00-ab-cd-e", "wplx://02:00:00:ab:cd:ef",
                          "wplx://02-00-00-ab-cd-eg", "wplx://02-00-00-ab-cd-ef?ip=300.1.2.3",
                          "wplx://02-00-00-ab-cd-efx", "socket://198.51.100.5",
                          // The backend's rules: no group MAC, no address of
                          // network 0, a connect time limit in range.
                          "wplx://03-00-00-ab-cd-ef?ip=198.51.100.5",
                          "wplx://02-00-00-ab-cd-ef?ip=0.1.2.3",
                          "wplx://02-00-00-ab-cd-ef?contimeout=0"})
    EXPECT_FALSE(wplxapp::ParseDeviceUri(bad).has_value()) << bad;
  EXPECT_EQ(wplxapp::FormatDeviceUri("02-00-00-ab-cd-ef", "198.51.100.5"),
            "wplx://02-00-00-ab-cd-ef?ip=198.51.100.5");
}

TEST(PrinterDeviceUri, NamesOfFoundPrintersAreMadeOfModelAndMac) {
  EXPECT_EQ(wplxapp::PrinterNameFor("MFG:ACME;MDL:PX 900;", "02-00-00-14-00-0a"),
            "ACME_PX_900_14000a");
  EXPECT_EQ(wplxapp::PrinterNameFor("MFG:ACME;MDL:ACME Laser/Jet 5 (x);", "02-00-00-01-02-03"),
            "ACME_Laser_Jet_5_x_010203");
  EXPECT_EQ(wplxapp::PrinterNameFor("", "02-00-00-01-02-03"), "WPLX_010203");
  EXPECT_EQ(wplxapp::MakeAndModel("MFG:ACME;MDL:ACME PX 1;"), "ACME PX 1");
  EXPECT_EQ(wplxapp::MakeAndModel("DES:A printer;"), "A printer");
}

}  // namespace

#else

TEST(PrinterFormats, NotBuilt) {
  GTEST_SKIP() << "wplx-printer-app (needs libpappl-dev) is not part of this build";
}

#endif
