// The "wplx" device scheme and the job callbacks that print through it.
//
// PAPPL opens a printer's device with the printer's lock held, keeps it
// open across queued jobs, and retries a failed open only every 5 seconds.
// So opening does no network work: it checks the URI and keeps its parts.
// Each job then reaches the printer itself, outside that lock: the session
// lives exactly as long as the job, a printer that is away or not ready is
// tried again with growing pauses, and cancelling stops the work through
// XPRN_Abort while the session is still ended.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "device_id.h"
#include "formats.h"
#include "printer_session.h"

namespace wplxapp {

namespace {

constexpr uint32_t kListBroadcastMs = 3000;
constexpr uint64_t kListSearchLimitMs = 6000;
constexpr uint32_t kIdentityTimeoutMs = 1000;
constexpr int32_t kMaxListed = 64;
constexpr int kMaxRetryPauseS = 60;
constexpr size_t kReadSize = 32 * 1024;

std::string gCachePath;

std::mutex gIdsMutex;
std::string gIdsPath;
std::map<std::string, std::string> gDeviceIds;

void SaveDeviceIdsLocked() {
  if (gIdsPath.empty()) return;
  std::string scratch = gIdsPath + ".new";
  FILE* file = fopen(scratch.c_str(), "w");
  if (file == nullptr) return;
  for (const auto& [mac, id] : gDeviceIds) fprintf(file, "%s\t%s\n", mac.c_str(), id.c_str());
  if (fclose(file) == 0) rename(scratch.c_str(), gIdsPath.c_str());
}

// PAPPL's own device IDs list its offered formats first in this form.
bool IsPapplDeviceId(std::string_view deviceId) {
  return DeviceIdValue(deviceId, "CMD").rfind("PWGRaster,URF", 0) == 0;
}

struct DeviceState {
  DeviceUri uri;
  std::string deviceId;
  pappl_preason_t reasons = PAPPL_PREASON_NONE;
  // A session for the raster interface and for writes from PAPPL itself.
  std::unique_ptr<Session> session;
  cups_raster_t* raster = nullptr;
  bool writeFailed = false;
};

DeviceState* State(pappl_device_t* device) {
  return static_cast<DeviceState*>(papplDeviceGetData(device));
}

// ---- The scheme -------------------------------------------------------------

bool OpenDevice(pappl_device_t* device, const char* uri, const char* /*name*/) {
  std::optional<DeviceUri> parsed = ParseDeviceUri(uri != nullptr ? uri : "");
  if (!parsed) {
    papplDeviceError(device, "Bad device URI \"%s\": expected wplx://aa-bb-cc-dd-ee-ff?ip=A.B.C.D",
                     uri != nullptr ? uri : "");
    return false;
  }
  auto* state = new DeviceState;
  state->uri = *parsed;
  papplDeviceSetData(device, state);
  return true;
}

void CloseDevice(pappl_device_t* device) {
  DeviceState* state = State(device);
  if (state == nullptr) return;
  if (state->raster != nullptr) cupsRasterClose(state->raster);
  if (state->session && state->session->open()) state->session->Finish();
  delete state;
  papplDeviceSetData(device, nullptr);
}

ssize_t ReadDevice(pappl_device_t*, void*, size_t) { return -1; }

// Writes that do not come through the job callbacks below: one session,
// started at the first write and ended when the device closes.
ssize_t WriteDevice(pappl_device_t* device, const void* buffer, size_t bytes) {
  DeviceState* state = State(device);
  if (state == nullptr) return -1;
  if (!state->session || !state->session->open()) {
    state->session = std::make_unique<Session>(state->uri, gCachePath, nullptr);
    if (state->session->Begin("pappl", "print job", "wplx-printer-app") != Step::Done) {
      papplDeviceError(device, "The printer %s cannot be reached or is not ready.",
                       state->uri.mac.c_str());
      return -1;
    }
  }
  if (state->session->Write(static_cast<const uint8_t*>(buffer), bytes) != Step::Done)
    return -1;
  return static_cast<ssize_t>(bytes);
}

pappl_preason_t DeviceStatus(pappl_device_t* device) {
  DeviceState* state = State(device);
  if (state == nullptr) return PAPPL_PREASON_NONE;
  return state->reasons;
}

char* DeviceIdOf(pappl_device_t* device, char* buffer, size_t size) {
  DeviceState* state = State(device);
  if (state == nullptr || size == 0) return nullptr;
  if (state->deviceId.empty() && !state->uri.lastAddress.empty())
    state->deviceId = AskDeviceId(state->uri.lastAddress, kIdentityTimeoutMs);
  if (state->deviceId.empty()) return nullptr;
  snprintf(buffer, size, "%s", state->deviceId.c_str());
  return buffer;
}

// ---- Jobs -------------------------------------------------------------------

// Sleeps up to seconds, in slices; false when the job was cancelled.
bool PauseFor(pappl_job_t* job, int seconds) {
  uint64_t until = NowMs() + static_cast<uint64_t>(seconds) * 1000u;
  while (NowMs() < until) {
    if (papplJobIsCanceled(job)) return false;
    usleep(100 * 1000);
  }
  return !papplJobIsCanceled(job);
}

void NoteReached(pappl_job_t* job, DeviceState* state) {
  state->reasons = PAPPL_PREASON_NONE;
  papplPrinterSetReasons(papplJobGetPrinter(job), PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
}

// Says why this try did not print and how long the next pause is.
void NoteRetry(pappl_job_t* job, DeviceState* state, Step step, int pauseS,
               const std::string& why) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const char* mac = state->uri.mac.c_str();
  switch (step) {
    case Step::NotReached:
      state->reasons = PAPPL_PREASON_OFFLINE;
      papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
      papplJobSetMessage(job, "The printer %s is not responding%s%s%s; trying again in %d s.",
                         mac, why.empty() ? "" : " (", why.c_str(), why.empty() ? "" : ")",
                         pauseS);
      break;
    case Step::NotReady:
      NoteReached(job, state);
      papplJobSetMessage(job, "The printer %s is busy or not ready; trying again in %d s.", mac,
                         pauseS);
      break;
    case Step::Lost:
      papplJobSetMessage(job,
                         "The connection to %s was lost; the job is sent again from its start "
                         "on a new session in %d s.",
                         mac, pauseS);
      break;
    case Step::Done:
    case Step::Cancelled:
      return;
  }
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s: %s%s%s, next try in %d s.", mac, StepName(step),
              why.empty() ? "" : " - ", why.c_str(), pauseS);
}

std::string SessionNote(pappl_job_t* job) {
  return "wplx-printer-app job " + std::to_string(papplJobGetID(job));
}

StopCheck StopFor(pappl_job_t* job) {
  return [job] { return papplJobIsCanceled(job); };
}

// Starts a session for job, trying again with growing pauses until the
// printer takes it or the job is cancelled.
Step ReachPrinter(pappl_job_t* job, DeviceState* state, Session& session, int& pauseS) {
  for (;;) {
    if (papplJobIsCanceled(job)) return Step::Cancelled;
    Step step = session.Begin(papplJobGetUsername(job), papplJobGetName(job), SessionNote(job));
    if (step == Step::Done || step == Step::Cancelled) {
      if (step == Step::Done) NoteReached(job, state);
      return step;
    }
    NoteRetry(job, state, step, pauseS, session.why());
    if (!PauseFor(job, pauseS)) return Step::Cancelled;
    pauseS = std::min(pauseS * 2, kMaxRetryPauseS);
  }
}

Step SendFile(Session& session, int fd, bool& inputError) {
  if (lseek(fd, 0, SEEK_SET) < 0) {
    inputError = true;
    return Step::Lost;
  }
  std::vector<uint8_t> buffer(kReadSize);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      inputError = true;
      return Step::Lost;
    }
    if (n == 0) return Step::Done;
    Step step = session.Write(buffer.data(), static_cast<size_t>(n));
    if (step != Step::Done) return step;
  }
}

// The whole spooled file on one session; a lost connection sends it again
// from its start on a new one.
bool PrintSpooledFile(pappl_job_t* job, pappl_device_t* device) {
  DeviceState* state = State(device);
  if (state == nullptr) return false;
  const char* filename = papplJobGetFilename(job);
  int fd = filename != nullptr ? open(filename, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot open the print file: %s", strerror(errno));
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  int pauseS = 1;
  for (;;) {
    Session session(state->uri, gCachePath, StopFor(job));
    Step step = ReachPrinter(job, state, session, pauseS);
    if (step == Step::Cancelled) break;
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Printing to %s at %s.", state->uri.mac.c_str(),
                session.address().c_str());
    papplJobSetMessage(job, "Sending the job to %s.", state->uri.mac.c_str());
    bool inputError = false;
    step = SendFile(session, fd, inputError);
    if (inputError) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot read the print file: %s", strerror(errno));
      return false;
    }
    if (step == Step::Done) {
      papplJobSetMessage(job, "Waiting for %s to finish the job.", state->uri.mac.c_str());
      step = session.Finish();
    }
    if (step == Step::Done) {
      papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Sent %" PRIu64 " bytes to %s.", session.sent(),
                  state->uri.mac.c_str());
      papplJobSetMessage(job, "Printed.");
      return true;
    }
    if (step == Step::Cancelled) break;
    session.End();
    NoteRetry(job, state, step, pauseS, session.why());
    if (!PauseFor(job, pauseS)) break;
    pauseS = std::min(pauseS * 2, kMaxRetryPauseS);
  }
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The job was cancelled; the printer's session is ended.");
  return true;  // PAPPL marks a cancelled job as such whatever is answered
}

ssize_t RasterOut(void* context, unsigned char* buffer, size_t bytes) {
  auto* state = static_cast<DeviceState*>(context);
  if (state->writeFailed || !state->session) return -1;
  if (state->session->Write(buffer, bytes) != Step::Done) {
    state->writeFailed = true;
    return -1;
  }
  return static_cast<ssize_t>(bytes);
}

}  // namespace

void SetCachePath(std::string path) { gCachePath = std::move(path); }

void LoadDeviceIds(std::string path) {
  std::lock_guard<std::mutex> hold(gIdsMutex);
  gIdsPath = std::move(path);
  FILE* file = fopen(gIdsPath.c_str(), "r");
  if (file == nullptr) return;
  char line[2048];
  while (fgets(line, sizeof(line), file) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t tab = text.find('\t');
    if (tab == 17) gDeviceIds[Lower(text.substr(0, tab))] = text.substr(tab + 1);
  }
  fclose(file);
}

void RememberDeviceId(const std::string& mac, const std::string& deviceId) {
  if (deviceId.empty() || deviceId.find('\n') != std::string::npos) return;
  std::lock_guard<std::mutex> hold(gIdsMutex);
  auto& known = gDeviceIds[mac];
  if (known == deviceId) return;
  known = deviceId;
  SaveDeviceIdsLocked();
}

std::string RememberedDeviceId(const std::string& mac) {
  std::lock_guard<std::mutex> hold(gIdsMutex);
  auto found = gDeviceIds.find(mac);
  return found != gDeviceIds.end() ? found->second : std::string();
}

std::string OwnDeviceIdFor(const char* deviceUri, const char* givenDeviceId) {
  std::optional<DeviceUri> uri = ParseDeviceUri(deviceUri != nullptr ? deviceUri : "");
  std::string given = givenDeviceId != nullptr ? givenDeviceId : "";
  if (!uri) return IsPapplDeviceId(given) ? std::string() : given;
  if (!given.empty() && !IsPapplDeviceId(given)) {
    RememberDeviceId(uri->mac, given);
    return given;
  }
  std::string known = RememberedDeviceId(uri->mac);
  if (!known.empty()) return known;
  if (uri->lastAddress.empty()) return {};
  std::string asked = AskDeviceId(uri->lastAddress, 2000);
  RememberDeviceId(uri->mac, asked);
  return asked;
}
const std::string& CachePath() { return gCachePath; }

bool PrintFile(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* device) {
  return PrintSpooledFile(job, device);
}

// PAPPL counts the impression of a raw job itself, not of a filtered one.
bool PassThroughFilter(pappl_job_t* job, pappl_device_t* device, void* /*data*/) {
  papplJobSetImpressions(job, 1);
  if (!PrintSpooledFile(job, device)) return false;
  papplJobSetImpressionsCompleted(job, 1);
  return true;
}

// Raster jobs arrive as a stream, line by line: they are framed again in
// the raster format the printer names (PWG, else Apple), pixels unchanged.
// A stream cannot be sent a second time, so a lost connection fails it.
bool RasterStartJob(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* device) {
  DeviceState* state = State(device);
  if (state == nullptr) return false;
  PrinterFormats formats = FormatsFromDeviceId(RememberedDeviceId(state->uri.mac));
  cups_mode_t mode;
  if (formats.Takes(kPwgRaster)) {
    mode = CUPS_RASTER_WRITE_PWG;
  } else if (formats.Takes(kAppleRaster)) {
    mode = CUPS_RASTER_WRITE_APPLE;
  } else {
    papplJobSetMessage(job, "This printer takes no raster format; send PDF or raw data instead.");
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, PAPPL_JREASON_NONE);
    return false;
  }
  state->session = std::make_unique<Session>(state->uri, gCachePath, StopFor(job));
  state->writeFailed = false;
  int pauseS = 1;
  if (ReachPrinter(job, state, *state->session, pauseS) != Step::Done) return false;
  state->raster = cupsRasterOpenIO(RasterOut, state, mode);
  return state->raster != nullptr;
}

bool RasterStartPage(pappl_job_t* /*job*/, pappl_pr_options_t* options, pappl_device_t* device,
                     unsigned /*page*/) {
  DeviceState* state = State(device);
  return state != nullptr && state->raster != nullptr &&
         cupsRasterWriteHeader2(state->raster, &options->header) != 0 && !state->writeFailed;
}

bool RasterWriteLine(pappl_job_t* /*job*/, pappl_pr_options_t* options, pappl_device_t* device,
                     unsigned /*y*/, const unsigned char* line) {
  DeviceState* state = State(device);
  if (state == nullptr || state->raster == nullptr) return false;
  cupsRasterWritePixels(state->raster, const_cast<unsigned char*>(line),
                        options->header.cupsBytesPerLine);
  return !state->writeFailed;
}

bool RasterEndPage(pappl_job_t* /*job*/, pappl_pr_options_t*, pappl_device_t* device,
                   unsigned /*page*/) {
  DeviceState* state = State(device);
  return state != nullptr && !state->writeFailed;
}

bool RasterEndJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  DeviceState* state = State(device);
  if (state == nullptr) return false;
  if (state->raster != nullptr) {
    cupsRasterClose(state->raster);
    state->raster = nullptr;
  }
  bool ok = !state->writeFailed && state->session && state->session->Finish() == Step::Done;
  if (!ok && papplJobIsCanceled(job)) ok = true;
  if (state->session) state->session->End();
  state->session.reset();
  return ok;
}

bool ListDevices(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t errorCb,
                 void* errorData) {
  std::vector<PrinterAddress> found(kMaxListed);
  int32_t count = 0;
  {
    LockSearches();
    struct Unlock {
      ~Unlock() { UnlockSearches(); }
    } unlock;
    Link link(nullptr, NowMs() + kListSearchLimitMs);
    if (!link) return false;
    if (XPRN_SearchPrintersEx(link.get(), found.data(),
                              gCachePath.empty() ? nullptr : gCachePath.c_str(), kMaxListed,
                              &count, XPRN_SEARCH_BROADCAST, 1, kListBroadcastMs) != 0 &&
        errorCb != nullptr)
      errorCb("No network interface to search for printers on.", errorData);
  }
  count = std::clamp<int32_t>(count, 0, kMaxListed);
  std::vector<std::string> listed;
  for (int32_t i = 0; i < count; ++i) {
    std::string mac = FormatMac(found[i].mac);
    std::string address = FormatIpv4(found[i].ipv4);
    // A printer that answered on two interfaces is listed once.
    if (std::find(listed.begin(), listed.end(), mac) != listed.end()) continue;
    listed.push_back(mac);
    std::string deviceId = AskDeviceId(address, kIdentityTimeoutMs);
    RememberDeviceId(mac, deviceId);
    std::string info = (deviceId.empty() ? std::string("WPLX printer") : MakeAndModel(deviceId)) +
                       " (" + mac + ")";
    if (cb(info.c_str(), FormatDeviceUri(mac, address).c_str(), deviceId.c_str(), data))
      break;
  }
  return true;
}

void AddDeviceScheme() {
  papplDeviceAddScheme("wplx", PAPPL_DEVTYPE_CUSTOM_NETWORK, ListDevices, OpenDevice, CloseDevice,
                       ReadDevice, WriteDevice, DeviceStatus, DeviceIdOf);
}

}  // namespace wplxapp
