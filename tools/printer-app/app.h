// The PAPPL side of wplx-printer-app: the "wplx" device scheme, the job
// callbacks that print through it, and the settings they share.
#ifndef WPLX_PRINTER_APP_APP_H_
#define WPLX_PRINTER_APP_APP_H_

#include <pappl/pappl.h>

#include <string>

namespace wplxapp {

inline constexpr const char* kDriverName = "wplx";

// The address cache file the lookups keep (created when missing).
void SetCachePath(std::string path);
const std::string& CachePath();

// The printers' own device IDs by MAC. PAPPL keeps a device ID of its own
// making in its state (its command list names what PAPPL offers), so the printer's
// word is kept beside it, in a file of lines "MAC<TAB>device ID".
void LoadDeviceIds(std::string path);
void RememberDeviceId(const std::string& mac, const std::string& deviceId);
std::string RememberedDeviceId(const std::string& mac);
// The printer's own device ID for a device URI: remembered, else asked.
std::string OwnDeviceIdFor(const char* deviceUri, const char* givenDeviceId);

// Registers the "wplx" scheme with PAPPL (before the system runs).
void AddDeviceScheme();

// Job callbacks: a spooled file passed through unchanged, and the raster
// interface for PWG and Apple raster jobs.
bool PrintFile(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool PassThroughFilter(pappl_job_t* job, pappl_device_t* device, void* data);
bool RasterStartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool RasterStartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
                     unsigned page);
bool RasterWriteLine(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
                     unsigned y, const unsigned char* line);
bool RasterEndPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
                   unsigned page);
bool RasterEndJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Lists the printers a broadcast search finds: cb(info, uri, device ID).
bool ListDevices(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t errorCb,
                 void* errorData);

}  // namespace wplxapp

#endif  // WPLX_PRINTER_APP_APP_H_
