// wplx-printer-app: a Printer Application that makes every printer
// libwplxnet reaches an IPP Everywhere printer: found by a broadcast
// search, added by hand or automatically, offered in the formats its device
// ID names (passed through unchanged) and as raw data, with PAPPL's web
// interface, state file and DNS-SD advertising.
//
//   wplx-printer-app server [-o server-port=N] [-o state-file=PATH] ...
//   wplx-printer-app devices | drivers | add | delete | printers | submit | ...
//
// Options of its own (-o NAME=VALUE, with PAPPL's standard ones):
//   state-file=PATH  where printers and settings are kept
//   auto-add=no      do not add the printers a search finds by itself
#include <pappl/pappl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "device_id.h"
#include "formats.h"
#include "printer_session.h"

#ifndef WPLX_VERSION
#define WPLX_VERSION "1.0.0"
#endif

namespace wplxapp {
namespace {

constexpr const char* kAppName = "wplx-printer-app";
constexpr int kAutoAddIntervalS = 300;
constexpr const char* kAvahiSocket = "/run/avahi-daemon/socket";

pappl_pr_driver_t gDrivers[] = {
    {kDriverName, "WPLX network printer (formats from its device ID)", "", nullptr},
};

// Driver data keeps format names as plain pointers: they live here for good.
const char* Intern(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> texts;
  std::lock_guard<std::mutex> hold(mutex);
  return texts.insert(text).first->c_str();
}

void SetMedia(pappl_media_col_t& media, const char* name, int width, int length) {
  media = pappl_media_col_t{};
  snprintf(media.size_name, sizeof(media.size_name), "%s", name);
  snprintf(media.source, sizeof(media.source), "auto");
  snprintf(media.type, sizeof(media.type), "stationery");
  media.size_width = width;
  media.size_length = length;
  media.bottom_margin = media.top_margin = 423;
  media.left_margin = media.right_margin = 423;
}

bool DriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri,
                    const char* deviceId, pappl_pr_driver_data_t* data, ipp_t** /*attrs*/,
                    void* /*context*/) {
  if (driverName == nullptr || strcmp(driverName, kDriverName) != 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No driver named \"%s\".", driverName ? driverName : "");
    return false;
  }
  // Added by URI alone, or loaded from the state: the printer's own word.
  std::string id = OwnDeviceIdFor(deviceUri, deviceId);
  PrinterFormats formats = FormatsFromDeviceId(id);

  data->printfile_cb = PrintFile;
  data->rstartjob_cb = RasterStartJob;
  data->rstartpage_cb = RasterStartPage;
  data->rwriteline_cb = RasterWriteLine;
  data->rendpage_cb = RasterEndPage;
  data->rendjob_cb = RasterEndJob;
  data->format = Intern(DriverFormatFor(formats));
  snprintf(data->make_and_model, sizeof(data->make_and_model), "%s",
           id.empty() ? "WPLX network printer" : MakeAndModel(id).c_str());
  data->kind = PAPPL_KIND_DOCUMENT;
  data->ppm = 10;
  data->color_supported = static_cast<pappl_color_mode_t>(
      PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_COLOR);
  data->color_default = PAPPL_COLOR_MODE_AUTO;
  data->raster_types =
      static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_SGRAY_8 | PAPPL_PWG_RASTER_TYPE_SRGB_8);
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = 300;
  data->x_default = data->y_default = 300;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;
  data->left_right = data->bottom_top = 423;
  data->num_media = 2;
  data->media[0] = "iso_a4_210x297mm";
  data->media[1] = "na_letter_8.5x11in";
  data->num_source = 1;
  data->source[0] = "auto";
  data->num_type = 1;
  data->type[0] = "stationery";
  data->orient_default = IPP_ORIENT_PORTRAIT;
  data->quality_default = IPP_QUALITY_NORMAL;
  SetMedia(data->media_default, "iso_a4_210x297mm", 21000, 29700);
  data->media_ready[0] = data->media_default;
  papplLog(system, PAPPL_LOGLEVEL_INFO, "Printer %s: %s", deviceUri ? deviceUri : "",
           FormatsSummary(formats).c_str());
  return true;
}

const char* AutoAddCallback(const char* /*info*/, const char* uri, const char* /*deviceId*/,
                            void* /*context*/) {
  return uri != nullptr && ParseDeviceUri(uri) ? kDriverName : nullptr;
}

// The printer's page says what it takes (and, for raw only, why).
void CreateCallback(pappl_printer_t* printer, void* /*context*/) {
  std::optional<DeviceUri> uri = ParseDeviceUri(papplPrinterGetDeviceURI(printer) ? papplPrinterGetDeviceURI(printer) : "");
  PrinterFormats formats = FormatsFromDeviceId(uri ? RememberedDeviceId(uri->mac) : "");
  char path[256];
  papplPrinterGetPath(printer, nullptr, path, sizeof(path));
  papplPrinterAddLink(printer, FormatsSummary(formats).c_str(), path, PAPPL_LOPTIONS_STATUS);
}

// ---- Adding what a search finds ------------------------------------------------

struct Found {
  std::string info, uri, deviceId;
};

bool CollectDevice(const char* info, const char* uri, const char* deviceId, void* data) {
  static_cast<std::vector<Found>*>(data)->push_back(
      {info ? info : "", uri ? uri : "", deviceId ? deviceId : ""});
  return false;
}

void CollectMac(pappl_printer_t* printer, void* data) {
  const char* uri = papplPrinterGetDeviceURI(printer);
  if (std::optional<DeviceUri> parsed = ParseDeviceUri(uri ? uri : ""))
    static_cast<std::set<std::string>*>(data)->insert(parsed->mac);
}

void AddFoundPrinters(pappl_system_t* system) {
  std::vector<Found> found;
  ListDevices(CollectDevice, &found, nullptr, nullptr);
  std::set<std::string> known;
  papplSystemIteratePrinters(system, CollectMac, &known);
  for (const Found& device : found) {
    std::optional<DeviceUri> uri = ParseDeviceUri(device.uri);
    if (!uri || known.count(uri->mac) || !papplSystemIsRunning(system)) continue;
    std::string name = PrinterNameFor(device.deviceId, uri->mac);
    if (papplPrinterCreate(system, 0, name.c_str(), kDriverName, device.deviceId.c_str(),
                           device.uri.c_str()) != nullptr) {
      papplLog(system, PAPPL_LOGLEVEL_INFO, "Added printer \"%s\" for %s (%s).", name.c_str(),
               device.uri.c_str(), device.info.c_str());
      known.insert(uri->mac);
    }
  }
}

std::atomic<bool> gAutoAddRunning{false};

// Timers run on the main loop, which must not wait for a search: the search
// runs on a thread of its own, one at a time.
bool AutoAddTimer(pappl_system_t* system, void* /*data*/) {
  if (gAutoAddRunning.exchange(true)) return true;
  std::thread([system] {
    if (papplSystemIsRunning(system)) AddFoundPrinters(system);
    gAutoAddRunning = false;
  }).detach();
  return true;
}

// ---- The system --------------------------------------------------------------

// Raw data stays raw: PAPPL would otherwise guess a type from the first
// bytes and refuse a job the printer has not named.
const char* KeepRaw(const unsigned char* /*header*/, size_t /*size*/, void* /*data*/) {
  return kRawFormat;
}

std::string DefaultStateFile() {
  if (geteuid() == 0) return std::string("/var/lib/") + kAppName + ".state";
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] != '\0') return std::string(config) + "/" + kAppName + ".state";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.config/" + kAppName + ".state";
}

pappl_loglevel_t LogLevel(const char* text) {
  if (text == nullptr) return PAPPL_LOGLEVEL_INFO;
  struct {
    const char* name;
    pappl_loglevel_t level;
  } const kLevels[] = {{"fatal", PAPPL_LOGLEVEL_FATAL}, {"error", PAPPL_LOGLEVEL_ERROR},
                       {"warn", PAPPL_LOGLEVEL_WARN},   {"info", PAPPL_LOGLEVEL_INFO},
                       {"debug", PAPPL_LOGLEVEL_DEBUG}};
  for (const auto& level : kLevels)
    if (strcmp(text, level.name) == 0) return level.level;
  return PAPPL_LOGLEVEL_INFO;
}

void EnsureFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "a");
  if (file != nullptr) fclose(file);
}

pappl_system_t* SystemCallback(int numOptions, cups_option_t* options, void* /*data*/) {
  auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
  const char* portText = option("server-port");
  int port = portText != nullptr ? atoi(portText) : 0;
  const char* logFile = option("log-file");
  pappl_system_t* system = papplSystemCreate(
      static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                    PAPPL_SOPTIONS_WEB_LOG | PAPPL_SOPTIONS_WEB_SECURITY |
                                    // No certificates here: without TLS the
                                    // printer URIs and their security agree.
                                    PAPPL_SOPTIONS_NO_TLS),
      option("system-name") ? option("system-name") : "WPLX Printer Application", port,
      "_print,_universal", option("spool-directory"), logFile ? logFile : "-",
      LogLevel(option("log-level")), option("auth-service"), false);
  if (system == nullptr) return nullptr;

  papplSystemAddListeners(system, option("listen-hostname"));
  if (const char* hostname = option("server-hostname")) papplSystemSetHostName(system, hostname);
  papplSystemSetPrinterDrivers(system, sizeof(gDrivers) / sizeof(gDrivers[0]), gDrivers,
                               AutoAddCallback, CreateCallback, DriverCallback, nullptr);
  papplSystemSetMIMECallback(system, KeepRaw, nullptr);
  // Each member of a set into the set's format; raw data into every format.
  for (const std::vector<std::string>& set : PassThroughSets()) {
    const char* format = Intern(SetFormat(set));
    for (const std::string& type : set)
      papplSystemAddMIMEFilter(system, Intern(type), format, PassThroughFilter, nullptr);
    papplSystemAddMIMEFilter(system, kRawFormat, format, PassThroughFilter, nullptr);
  }
  for (const std::string& type : PassThroughTypes())
    if (type != "image/jpeg")
      papplSystemAddMIMEFilter(system, kRawFormat, Intern(type), PassThroughFilter, nullptr);
  papplSystemSetFooterHTML(system, "wplx-printer-app " WPLX_VERSION
                                   ": printers reached through libwplxnet.");
  static pappl_version_t versions[1] = {{"wplx-printer-app", "", WPLX_VERSION, {1, 0, 0, 0}}};
  papplSystemSetVersions(system, 1, versions);

  std::string stateFile = option("state-file") ? option("state-file") : DefaultStateFile();
  std::string cacheFile = stateFile;
  if (cacheFile.size() > 6 && cacheFile.compare(cacheFile.size() - 6, 6, ".state") == 0)
    cacheFile.resize(cacheFile.size() - 6);
  cacheFile += ".cache";
  EnsureFile(cacheFile);
  SetCachePath(cacheFile);
  LoadDeviceIds(cacheFile.substr(0, cacheFile.size() - 6) + ".ids");
  papplSystemSetSaveCallback(system, (pappl_save_cb_t)papplSystemSaveState,
                             (void*)Intern(stateFile));
  if (!papplSystemLoadState(system, stateFile.c_str()))
    papplSystemSetDNSSDName(system, "WPLX Printer Application");
  papplLog(system, PAPPL_LOGLEVEL_INFO, "State file %s, address cache %s.", stateFile.c_str(),
           cacheFile.c_str());

  if (access(kAvahiSocket, F_OK) != 0)
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "DNS-SD: Avahi is not running (no %s), so the printers are not advertised on the "
             "network; start avahi-daemon to advertise them. Printing by URI works without it.",
             kAvahiSocket);
  else
    papplLog(system, PAPPL_LOGLEVEL_INFO, "DNS-SD: advertising the printers through Avahi.");

  const char* autoAdd = option("auto-add");
  if (autoAdd == nullptr || (strcmp(autoAdd, "no") != 0 && strcmp(autoAdd, "false") != 0))
    papplSystemAddTimerCallback(system, time(nullptr) + 1, kAutoAddIntervalS, AutoAddTimer,
                                nullptr);
  return system;
}

}  // namespace
}  // namespace wplxapp

#if defined(__SANITIZE_ADDRESS__)
// PAPPL's main loop keeps some of what it allocates (through libcups) until
// the process exits; those are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpappl.so\nleak:libcups.so\n";
}
#endif

int main(int argc, char* argv[]) {
  wplxapp::AddDeviceScheme();
  return papplMainloop(argc, argv, WPLX_VERSION, nullptr,
                       sizeof(wplxapp::gDrivers) / sizeof(wplxapp::gDrivers[0]),
                       wplxapp::gDrivers, wplxapp::AutoAddCallback, wplxapp::DriverCallback,
                       nullptr, nullptr, wplxapp::SystemCallback, nullptr, nullptr);
}
