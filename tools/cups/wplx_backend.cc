// wplx: the CUPS backend for printers that libwplxnet reaches.
//
// Run without arguments it lists the printers that a broadcast search finds,
// one device line each. Run by CUPS for a job (job-id user title copies
// options [file], device URI in DEVICE_URI) it finds the printer, starts a
// print session, waits until the printer is ready, sends the job, waits
// until the printer has finished it and ends the session.
//
// Device URI:  wplx://aa-bb-cc-dd-ee-ff?ip=A.B.C.D[&contimeout=SECONDS]
//   The host part is the printer's MAC address, the one name of a printer
//   that survives a change of address; ip= is the address it was last seen
//   at. A job first asks that address who it is and prints there when the
//   MAC matches; otherwise the library's MAC-to-address lookup (cache file,
//   broadcast, subnet scan) finds the printer where it is now. contimeout=
//   bounds how long one run keeps trying to reach a printer that does not
//   answer or is not ready before it hands the job back to CUPS to retry
//   later (default 300 seconds). The "/" before "?" may be given or not.
//
// Address cache: $CUPS_CACHEDIR/wplx-printers.cache (CUPS gives backends
// CUPS_CACHEDIR, a folder they may write), else
// /var/cache/cups/wplx-printers.cache. It is created when missing, since the
// library only updates a file that exists.
//
// Exit codes are those of backend(7): a printer that cannot be reached makes
// the job wait (CUPS_BACKEND_RETRY), never fail. A job stops at SIGTERM
// (cancel) through XPRN_Abort, and the printer's session is still ended.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wplxnet.h"

namespace {

// Exit codes of a CUPS backend.
enum BackendStatus : int {
  kBackendOk = 0,
  kBackendFailed = 1,
  kBackendAuthRequired = 2,
  kBackendHold = 3,
  kBackendStop = 4,
  kBackendCancel = 5,
  kBackendRetry = 6,
  kBackendRetryCurrent = 7,
};

// Declared to the library so that its status waits take our limits.
constexpr int32_t kApiLevel = 110;
constexpr uint32_t kCancelIntervalMs = 100;

// Listing: cups-deviced gives a backend about 15 s in all.
constexpr uint32_t kListBroadcastMs = 3000;
constexpr uint64_t kListSearchLimitMs = 7000;
constexpr uint64_t kListLimitMs = 11000;
constexpr uint32_t kIdentityTimeoutMs = 1000;
constexpr int32_t kMaxListed = 64;

// A job.
constexpr int kDefaultConnectTimeoutS = 300;
constexpr uint32_t kVerifyTimeoutMs = 2000;
constexpr uint32_t kLookupTimeoutMs = 8000;
constexpr uint64_t kLookupLimitMs = 20000;
constexpr uint32_t kSessionTimeoutMs = 5000;
constexpr uint32_t kSessionEndTimeoutMs = 3000;
constexpr uint32_t kReadyWaitMs = 30000;
// One attempt only: a DataWrite sent again after a lost reply would put its
// bytes twice into the session.
constexpr uint32_t kWriteTimeoutMs = 60000;
constexpr uint64_t kStallLimitMs = 60000;
constexpr uint32_t kEndWaitMs = 300000;
constexpr size_t kPieceSize = 32 * 1024;
constexpr uint64_t kProgressEveryMs = 1000;
constexpr int kMaxRetryPauseS = 30;

constexpr const char* kCacheFileName = "wplx-printers.cache";

// ---- Messages to CUPS ------------------------------------------------------

void Report(const char* prefix, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One line on stderr (unbuffered): "PREFIX: text".
void Report(const char* prefix, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  fprintf(stderr, "%s: %s\n", prefix, text);
}

void SetState(const char* change) { fprintf(stderr, "STATE: %s\n", change); }

// A text inside double quotes, as cups-deviced and the ATTR: parser read it:
// quotes and backslashes escaped, control characters dropped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    }
  }
  out += '"';
  return out;
}

// ---- Clock, signals, cancelling --------------------------------------------

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

volatile sig_atomic_t gTerminated = 0;

void OnTerminate(int) { gTerminated = 1; }

// The link whose waits the callback watches, and an optional deadline at
// which the callback stops them. The callback aborts a link once and
// answers 0 afterwards: the library still asks it during the SessionEnd that
// follows an abort, and a negative answer there would cut that wait short.
PrinterLink* gWatchedLink = nullptr;
bool gWatchedAborted = false;
uint64_t gAbortAtMs = 0;

int CheckCancel() {
  if (gWatchedLink == nullptr || gWatchedAborted) return 0;
  bool expired = gAbortAtMs != 0 && NowMs() >= gAbortAtMs;
  if (!gTerminated && !expired) return 0;
  gWatchedAborted = true;
  XPRN_Abort(gWatchedLink);
  return -1;
}

// Sleeps up to seconds; false when SIGTERM came.
bool Pause(int seconds) {
  uint64_t until = NowMs() + static_cast<uint64_t>(seconds) * 1000u;
  while (!gTerminated && NowMs() < until) {
    timespec slice{0, 100 * 1000 * 1000};
    nanosleep(&slice, nullptr);
  }
  return !gTerminated;
}

// One library link, watched by the cancel callback while it lives. Only one
// exists at a time.
class Link {
 public:
  Link() {
    if (XPRN_Init(&link_) != 0) {
      link_ = nullptr;
      return;
    }
    int32_t four = 4;
    uint32_t interval = kCancelIntervalMs;
    XPRN_Config(link_, XPRN_OPTION_CANCEL_CHECK,
                reinterpret_cast<void*>(&CheckCancel), nullptr);
    XPRN_Config(link_, XPRN_OPTION_CANCEL_INTERVAL, &interval, &four);
    gWatchedLink = link_;
    gWatchedAborted = false;
    DeclareLevel();
  }
  ~Link() {
    if (link_ == nullptr) return;
    if (gWatchedLink == link_) gWatchedLink = nullptr;
    XPRN_Close(link_);
    XPRN_Terminate(&link_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  explicit operator bool() const { return link_ != nullptr; }
  PrinterLink* get() const { return link_; }
  bool aborted() const { return gWatchedAborted; }

  // Every close resets the interface level; it is declared again after it.
  void DeclareLevel() {
    int32_t four = 4;
    int32_t level = kApiLevel;
    XPRN_Config(link_, XPRN_OPTION_API_LEVEL, &level, &four);
  }
  bool Open(const std::string& address) {
    if (XPRN_Open(link_, address.c_str()) != 0) return false;
    DeclareLevel();
    return true;
  }

 private:
  PrinterLink* link_ = nullptr;
};

// Sets the callback's deadline for the life of the object.
class Deadline {
 public:
  explicit Deadline(uint64_t atMs) { gAbortAtMs = atMs; }
  ~Deadline() { gAbortAtMs = 0; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// ---- Device URI and device ID ------------------------------------------------

struct DeviceUri {
  std::string mac;          // aa-bb-cc-dd-ee-ff, lower case
  std::string lastAddress;  // dotted IPv4, or empty
  int connectTimeoutS = kDefaultConnectTimeoutS;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsMacText(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool separator = i % 3 == 2;
    if (separator ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

bool IsIpv4Text(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string FormatMac(const uint8_t* mac) {
  char text[32];
  snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1],
           mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string FormatIpv4(const uint8_t* ipv4) {
  char text[32];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
  return text;
}

std::string FormatDeviceUri(const std::string& mac, const std::string& address) {
  return "wplx://" + mac + "?ip=" + address;
}

// nullopt for anything but wplx://MAC[/][?name=value&...] with a well-formed
// MAC, ip= and contimeout=; other names are passed over.
std::optional<DeviceUri> ParseDeviceUri(std::string_view uri) {
  constexpr std::string_view kScheme = "wplx://";
  if (uri.size() < kScheme.size() || Lower(uri.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  size_t hostEnd = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, hostEnd);
  std::string_view query;
  if (hostEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(hostEnd);
    if (tail.front() == '/') tail.remove_prefix(1);
    if (!tail.empty() && tail.front() != '?') return std::nullopt;
    if (!tail.empty()) query = tail.substr(1);
  }
  if (!IsMacText(host)) return std::nullopt;
  DeviceUri parsed;
  parsed.mac = Lower(host);
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view item = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t equals = item.find('=');
    std::string name(item.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view()
                                                       : item.substr(equals + 1));
    if (name == "ip") {
      if (!IsIpv4Text(value)) return std::nullopt;
      parsed.lastAddress = value;
    } else if (name == "contimeout") {
      char* end = nullptr;
      long seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 30 * 24 * 3600)
        return std::nullopt;
      parsed.connectTimeoutS = static_cast<int>(seconds);
    }
  }
  return parsed;
}

// The text of a device ID record: behind its two length bytes, up to the
// first zero byte.
std::string DeviceIdText(const uint8_t* record, int32_t length) {
  if (length <= 2) return {};
  const char* text = reinterpret_cast<const char*>(record + 2);
  size_t size = static_cast<size_t>(length - 2);
  return std::string(text, strnlen(text, size));
}

// The value of KEY in "KEY:value;KEY:value;", key compared without case.
std::string DeviceIdValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t end = text.find(';');
    std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos && Lower(field.substr(0, colon)) == Lower(key))
      return std::string(field.substr(colon + 1));
  }
  return {};
}

std::string MakeAndModel(std::string_view deviceId) {
  std::string make = DeviceIdValue(deviceId, "MFG");
  if (make.empty()) make = DeviceIdValue(deviceId, "MANUFACTURER");
  std::string model = DeviceIdValue(deviceId, "MDL");
  if (model.empty()) model = DeviceIdValue(deviceId, "MODEL");
  if (model.empty()) {
    std::string description = DeviceIdValue(deviceId, "DES");
    return description.empty() ? "Unknown" : description;
  }
  if (make.empty() || Lower(model).rfind(Lower(make), 0) == 0) return model;
  return make + " " + model;
}

// Asks the opened link for its device ID record; empty when it gives none.
std::string AskDeviceId(Link& link, int32_t attempts, uint32_t timeoutMs) {
  uint8_t record[1024];
  int32_t length = 0;
  if (XPRN_GetDeviceID(link.get(), record, &length, sizeof(record), attempts,
                       timeoutMs) != 0)
    return {};
  return DeviceIdText(record, std::min<int32_t>(length, sizeof(record)));
}

// ---- Address cache -----------------------------------------------------------

std::string CacheFilePath() {
  const char* folder = getenv("CUPS_CACHEDIR");
  std::string path = folder != nullptr && folder[0] != '\0' ? folder : "/var/cache/cups";
  return path + "/" + kCacheFileName;
}

void EnsureCacheFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    Report("DEBUG", "Cannot create the address cache %s: %s", path.c_str(),
           strerror(errno));
    return;
  }
  close(fd);
}

// ---- Listing -----------------------------------------------------------------

int ListPrinters() {
  uint64_t start = NowMs();
  // The scheme itself, so that a URI can also be entered by hand.
  printf("network wplx \"Unknown\" \"WPLX network printer (by MAC address)\"\n");
  fflush(stdout);

  std::string cache = CacheFilePath();
  EnsureCacheFile(cache);

  std::vector<PrinterAddress> found(kMaxListed);
  int32_t count = 0;
  {
    Link link;
    if (!link) {
      Report("ERROR", "Cannot create a printer link.");
      return kBackendFailed;
    }
    // Each usable interface takes at least a second: stop in time anyway.
    Deadline deadline(start + kListSearchLimitMs);
    if (XPRN_SearchPrintersEx(link.get(), found.data(), cache.c_str(), kMaxListed,
                              &count, XPRN_SEARCH_BROADCAST, 1, kListBroadcastMs) != 0)
      Report("DEBUG", "No network interface to search on.");
    // Many interfaces take more than the listing may: say that some went
    // unsearched rather than list fewer printers without a word.
    if (link.aborted())
      Report("INFO", "The search stopped at its time limit of %llu ms; printers on the "
             "interfaces not yet searched are not listed.",
             static_cast<unsigned long long>(kListSearchLimitMs));
  }
  count = std::clamp<int32_t>(count, 0, kMaxListed);

  Link query;
  if (!query) return kBackendOk;
  Deadline deadline(start + kListLimitMs);
  std::vector<std::string> listed;
  for (int32_t i = 0; i < count; ++i) {
    std::string mac = FormatMac(found[i].mac);
    std::string address = FormatIpv4(found[i].ipv4);
    // A printer that answered on two interfaces is listed once.
    if (std::find(listed.begin(), listed.end(), mac) != listed.end()) continue;
    listed.push_back(mac);
    std::string deviceId;
    if (!query.aborted() && query.Open(address))
      deviceId = AskDeviceId(query, 1, kIdentityTimeoutMs);
    std::string model = deviceId.empty() ? "Unknown" : MakeAndModel(deviceId);
    std::string info = (deviceId.empty() ? std::string("WPLX printer") : model) +
                       " (" + mac + ")";
    printf("network %s %s %s %s \"\"\n", FormatDeviceUri(mac, address).c_str(),
           Quoted(model).c_str(), Quoted(info).c_str(), Quoted(deviceId).c_str());
    fflush(stdout);
  }
  return kBackendOk;
}

// ---- A job -------------------------------------------------------------------

struct Job {
  std::string id;
  std::string user;
  std::string title;
  int copies = 1;
  int fd = 0;            // the print file, or 0 for stdin
  off_t fileSize = -1;   // -1 for stdin
  // stdin: the first piece, read before the printer is contacted, so that
  // an empty job never starts a session. Kept until it has been sent.
  std::vector<uint8_t> firstPiece;
  uint64_t startMs = 0;
  uint64_t giveUpMs = 0;  // contimeout, from the start of the job
};

enum class Outcome {
  Printed,
  NotReached,   // nothing sent: try again
  Interrupted,  // some data sent, then the link failed: CUPS reruns the job
  Cancelled,
  InputError,
};

// A text cut to at most limit bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// read() that goes on after signals other than SIGTERM.
ssize_t ReadInput(int fd, uint8_t* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0 || errno != EINTR || gTerminated) return n;
  }
}

// The address of the printer named by uri, or empty. The last address wins
// when the printer there has the URI's MAC.
std::string FindPrinter(const DeviceUri& uri, const std::string& cache) {
  if (!uri.lastAddress.empty()) {
    Link link;
    if (link && link.Open(uri.lastAddress)) {
      char mac[32] = {};
      char address[32] = {};
      if (XPRN_GetNICInfo(link.get(), mac, sizeof(mac), address, sizeof(address), 2,
                          kVerifyTimeoutMs) == 0) {
        if (Lower(mac) == uri.mac) return uri.lastAddress;
        Report("DEBUG", "The printer at %s is %s, not %s.", uri.lastAddress.c_str(),
               mac, uri.mac.c_str());
      } else {
        Report("DEBUG", "No answer from %s.", uri.lastAddress.c_str());
      }
    }
  }
  if (gTerminated) return {};
  Report("INFO", "Looking for printer %s on the network.", uri.mac.c_str());
  Link link;
  if (!link) return {};
  Deadline deadline(NowMs() + kLookupLimitMs);
  char address[32] = {};
  if (XPRN_GetIPAddressEx(link.get(), cache.c_str(), uri.mac.c_str(), address,
                          sizeof(address), XPRN_SEARCH_COMBINED, 1,
                          kLookupTimeoutMs) != 0)
    return {};
  if (!uri.lastAddress.empty() && uri.lastAddress != address)
    Report("INFO", "Printer %s is now at %s.", uri.mac.c_str(), address);
  return address;
}

void EndSession(Link& link) {
  if (XPRN_SessionEnd(link.get(), 3, kSessionEndTimeoutMs) != 0)
    Report("DEBUG", "The printer did not answer the end of the session.");
}

class Progress {
 public:
  explicit Progress(int64_t total) : total_(total) {}
  void Add(uint64_t bytes) {
    sent_ += bytes;
    uint64_t now = NowMs();
    if (now - lastMs_ >= kProgressEveryMs) Show(now);
  }
  void Show(uint64_t now) {
    lastMs_ = now;
    if (total_ > 0)
      Report("INFO", "Sent %" PRIu64 " of %" PRId64 " bytes (%d%%).", sent_, total_,
             static_cast<int>(sent_ * 100 / static_cast<uint64_t>(total_)));
    else
      Report("INFO", "Sent %" PRIu64 " bytes.", sent_);
  }
  uint64_t sent() const { return sent_; }

 private:
  int64_t total_;
  uint64_t sent_ = 0;
  uint64_t lastMs_ = 0;
};

// Sends one piece, the rest again after each partial acceptance.
Outcome SendPiece(Link& link, const uint8_t* data, size_t length, Progress& progress) {
  size_t offset = 0;
  uint64_t lastGainMs = NowMs();
  while (offset < length) {
    if (gTerminated) return Outcome::Cancelled;
    uint32_t accepted = 0;
    size_t remaining = length - offset;
    int32_t result = XPRN_DataWrite(link.get(), data + offset,
                                    static_cast<int32_t>(remaining), &accepted, 1,
                                    kWriteTimeoutMs);
    if (gTerminated) return Outcome::Cancelled;
    if (result == 1) {
      Report("ERROR", "The printer stopped taking data after %" PRIu64 " bytes.",
             progress.sent() + offset);
      return Outcome::Interrupted;
    }
    // After an abort a partial write also gives 0: the count decides.
    if (accepted > remaining) {
      Report("ERROR", "The printer reported %u bytes taken of %zu sent.", accepted,
             remaining);
      return Outcome::Interrupted;
    }
    offset += accepted;
    progress.Add(accepted);
    uint64_t now = NowMs();
    if (accepted > 0) {
      lastGainMs = now;
    } else if (now - lastGainMs >= kStallLimitMs) {
      Report("ERROR", "The printer has taken no data for %" PRIu64 " seconds.",
             kStallLimitMs / 1000);
      return Outcome::Interrupted;
    }
  }
  return Outcome::Printed;
}

Outcome SendJobData(Link& link, Job& job) {
  int64_t total = job.fileSize >= 0 ? job.fileSize * job.copies : -1;
  Progress progress(total);
  std::vector<uint8_t> buffer(kPieceSize);
  for (int copy = 0; copy < job.copies; ++copy) {
    if (job.fileSize >= 0 && lseek(job.fd, 0, SEEK_SET) < 0) {
      Report("ERROR", "Cannot rewind the print file: %s", strerror(errno));
      return Outcome::InputError;
    }
    if (!job.firstPiece.empty()) {
      Outcome sent = SendPiece(link, job.firstPiece.data(), job.firstPiece.size(), progress);
      if (sent != Outcome::Printed) return sent;
      job.firstPiece.clear();
    }
    for (;;) {
      ssize_t n = ReadInput(job.fd, buffer.data(), buffer.size());
      if (gTerminated) return Outcome::Cancelled;
      if (n < 0) {
        Report("ERROR", "Cannot read the print data: %s", strerror(errno));
        return Outcome::InputError;
      }
      if (n == 0) break;
      Outcome sent = SendPiece(link, buffer.data(), static_cast<size_t>(n), progress);
      if (sent != Outcome::Printed) return sent;
    }
  }
  progress.Show(NowMs());
  return Outcome::Printed;
}

bool PastGiveUp(const Job& job) { return NowMs() >= job.giveUpMs; }

// Closes the print file however the job ends.
class FileCloser {
 public:
  explicit FileCloser(const int& fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ > 0) close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  const int& fd_;
};

// One try at the whole job on one session.
Outcome PrintOnce(const DeviceUri& uri, Job& job, const std::string& cache,
                  bool& toldModel) {
  SetState("+connecting-to-device");
  std::string address = FindPrinter(uri, cache);
  if (gTerminated) return Outcome::Cancelled;
  if (address.empty()) {
    SetState("+offline-report");
    Report("INFO", "The printer %s is not responding.", uri.mac.c_str());
    return Outcome::NotReached;
  }
  SetState("-offline-report");

  Link link;
  if (!link || !link.Open(address)) return Outcome::NotReached;
  Report("DEBUG", "Printing to %s at %s.", uri.mac.c_str(), address.c_str());
  if (!toldModel) {
    std::string deviceId = AskDeviceId(link, 2, kVerifyTimeoutMs);
    if (!deviceId.empty()) {
      fprintf(stderr, "ATTR: printer-make-and-model=%s\n",
              Quoted(MakeAndModel(deviceId)).c_str());
      toldModel = true;
    }
  }

  std::string text3 = CutUtf8("CUPS job " + job.id, 255);
  int32_t started = XPRN_SessionStart(link.get(), CutUtf8(job.user, 63).c_str(),
                                      CutUtf8(job.title, 63).c_str(), text3.c_str(), 3,
                                      kSessionTimeoutMs);
  if (gTerminated) {
    if (started == 0) EndSession(link);
    return Outcome::Cancelled;
  }
  if (started == 2) {
    Report("INFO", "The printer is busy.");
    return Outcome::NotReached;
  }
  if (started != 0) {
    Report("INFO", "The printer at %s did not start a session.", address.c_str());
    return Outcome::NotReached;
  }
  SetState("-connecting-to-device");
  Report("INFO", "Connected to printer.");

  // From here on every way out ends the session.
  while (XPRN_StartPrint(link.get(), 0, kReadyWaitMs) != 0) {
    if (gTerminated) {
      EndSession(link);
      return Outcome::Cancelled;
    }
    if (PastGiveUp(job)) {
      EndSession(link);
      return Outcome::NotReached;
    }
    Report("INFO", "Waiting for the printer to become ready.");
  }

  Outcome sent = SendJobData(link, job);
  if (sent != Outcome::Printed) {
    EndSession(link);
    return sent;
  }

  SetState("+cups-waiting-for-job-completed");
  Report("INFO", "Waiting for the printer to finish.");
  int32_t ended = XPRN_EndPrint(link.get(), 0, kEndWaitMs);
  SetState("-cups-waiting-for-job-completed");
  if (ended != 0) {
    if (gTerminated) {
      EndSession(link);
      return Outcome::Cancelled;
    }
    // Everything was taken: sending it again would print it twice.
    Report("WARNING", "The printer did not report the end of the job.");
  }
  EndSession(link);
  Report("INFO", "Print file sent.");
  return Outcome::Printed;
}

int RunJob(int argc, char** argv) {
  const char* uriText = getenv("DEVICE_URI");
  if (uriText == nullptr || uriText[0] == '\0') uriText = argv[0];
  std::optional<DeviceUri> uri = ParseDeviceUri(uriText);
  if (!uri) {
    Report("ERROR", "Bad device URI \"%s\": expected wplx://aa-bb-cc-dd-ee-ff?ip=A.B.C.D",
           uriText);
    return kBackendFailed;
  }

  Job job;
  FileCloser closer(job.fd);
  job.id = argv[1];
  job.user = argv[2];
  job.title = argv[3];
  if (argc == 7) {
    job.fd = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (job.fd < 0) {
      Report("ERROR", "Cannot open the print file %s: %s", argv[6], strerror(errno));
      return kBackendFailed;
    }
    struct stat info {};
    if (fstat(job.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      Report("ERROR", "The print file %s is not a regular file.", argv[6]);
      return kBackendFailed;
    }
    job.fileSize = info.st_size;
    job.copies = std::max(1, atoi(argv[4]));
    if (job.fileSize == 0) {
      Report("INFO", "The print file is empty.");
      return kBackendOk;
    }
  } else {
    job.firstPiece.resize(kPieceSize);
    ssize_t n = ReadInput(0, job.firstPiece.data(), job.firstPiece.size());
    if (gTerminated) return kBackendFailed;
    if (n < 0) {
      Report("ERROR", "Cannot read the print data: %s", strerror(errno));
      return kBackendFailed;
    }
    if (n == 0) {
      Report("INFO", "No print data.");
      return kBackendOk;
    }
    job.firstPiece.resize(static_cast<size_t>(n));
  }

  std::string cache = CacheFilePath();
  EnsureCacheFile(cache);
  job.startMs = NowMs();
  job.giveUpMs = job.startMs + static_cast<uint64_t>(uri->connectTimeoutS) * 1000u;

  bool toldModel = false;
  int pauseS = 1;
  for (;;) {
    switch (PrintOnce(*uri, job, cache, toldModel)) {
      case Outcome::Printed:
        return kBackendOk;
      case Outcome::Cancelled:
        Report("INFO", "The job was stopped.");
        return kBackendFailed;
      case Outcome::InputError:
        return kBackendFailed;
      case Outcome::Interrupted:
        // The data came from the start: CUPS sends it again, on a new session.
        Report("ERROR", "The printer connection was lost; the job will be retried.");
        return kBackendRetry;
      case Outcome::NotReached:
        break;
    }
    if (PastGiveUp(job)) {
      Report("ERROR", "The printer %s is not responding; the job will be retried later.",
             uri->mac.c_str());
      return kBackendRetry;
    }
    uint64_t leftS = (job.giveUpMs - NowMs()) / 1000u + 1;
    int waitS = static_cast<int>(std::min<uint64_t>(pauseS, leftS));
    Report("INFO", "Trying again in %d seconds.", waitS);
    if (!Pause(waitS)) {
      Report("INFO", "The job was stopped.");
      return kBackendFailed;
    }
    pauseS = std::min(pauseS * 2, kMaxRetryPauseS);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setbuf(stderr, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // No SA_RESTART: a blocked read returns to see the flag.
  struct sigaction terminate {};
  terminate.sa_handler = OnTerminate;
  sigemptyset(&terminate.sa_mask);
  sigaction(SIGTERM, &terminate, nullptr);

  if (argc == 1) return ListPrinters();
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }
  return RunJob(argc, argv);
}
