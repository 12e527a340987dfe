// wplx: the CUPS backend for printers that libwplxnet reaches.
//
// Run without arguments it lists the printers that a broadcast search finds,
// one device line each. Run by CUPS for a job (job-id user title copies
// options [file], device URI in DEVICE_URI) it finds the printer, starts a
// print session, waits until the printer is ready, sends the job, waits
// until the printer has finished it and ends the session. wplx-cups-backend(7)
// is the administrator's account of all this.
//
// Device URI:  wplx://aa-bb-cc-dd-ee-ff?ip=A.B.C.D[&contimeout=SECONDS]
//   The host part is the printer's MAC address, the one name of a printer
//   that survives a change of address; ip= is the address it was last seen
//   at. A job first asks the address the cache file last recorded for that
//   MAC (when it differs from ip=), then ip=; it prints where the MAC
//   matches. Otherwise the library's MAC-to-address lookup (cache file,
//   broadcast, subnet scan) finds the printer where it is now. contimeout=
//   bounds how long one run keeps trying to reach a printer that does not
//   answer or is not ready before it hands the job back to CUPS (default
//   300 seconds); it bounds every step of reaching the printer, the lookup
//   included. A URI that can never work stops the queue (exit 4).
//
// Address cache: $CUPS_CACHEDIR/wplx-printers.cache (CUPS gives backends
// CUPS_CACHEDIR, a folder they may write), else
// /var/cache/cups/wplx-printers.cache. It is created when missing with the
// folder's group and the folder's read and write bits, so that the lp user
// can update a file that a root run created.
//
// Exit codes are those of backend(7): a printer that cannot be reached makes
// the job wait (CUPS_BACKEND_RETRY), never fail; on a class queue (CLASS
// set) the job is handed back at once (CUPS_BACKEND_FAILED) so that CUPS
// tries the class's next printer. A job stops at SIGTERM (cancel) through
// XPRN_Abort, and the printer's session is still ended.
#include <fcntl.h>
#include <poll.h>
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend_text.h"
#include "deadline.h"
#include "retry.h"
#include "side_channel.h"
#include "write_loop.h"
#include "wplxnet.h"

namespace {

using wplx::cups::CleanText;
using wplx::cups::DeviceUri;
using wplx::cups::Quoted;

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
constexpr uint32_t kVerifyTimeoutMs = 2000;
constexpr uint32_t kLookupTimeoutMs = 8000;
constexpr uint64_t kLookupLimitMs = 20000;
// A filter's device ID request before any data: the printer is looked for
// this long before the answer says that none came.
constexpr uint64_t kIdentifyLimitMs = 10000;
// A session start is sent again while it gets no answer (the library counts
// the starts, so the printer knows a repeat), within this time.
constexpr uint32_t kSessionStartLimitMs = 20000;
constexpr wplx::tools::RetryBounds kSessionStartBounds{8, 2000, 1};
// One ready wait; the wait goes on in such pieces, so that a printer that is
// not ready is reported as such soon.
constexpr uint32_t kReadyWaitMs = 5000;
constexpr uint32_t kEndWaitMs = 300000;
// What is read from the print data at a time; the write loop cuts it into
// pieces of the printer's pace.
constexpr size_t kReadSize = wplx::tools::kLargestPiece;
// stdin's first piece, read before the printer is contacted.
constexpr size_t kFirstPieceSize = 32 * 1024;
constexpr uint64_t kProgressEveryMs = 1000;
constexpr int kMaxRetryPauseS = 30;
// As CUPS's own network backends: keeps a class's job from bouncing between
// unreachable printers many times a second.
constexpr int kClassFailoverPauseS = 5;

constexpr const char* kCacheFileName = "wplx-printers.cache";

// Printer state reasons this backend sets and clears.
constexpr const char* kReasonConnecting = "connecting-to-device";
constexpr const char* kReasonOffline = "offline-report";
constexpr const char* kReasonNotReady = "other-warning";
constexpr const char* kReasonWaitingForEnd = "cups-waiting-for-job-completed";

// ---- Messages to CUPS ------------------------------------------------------

void Report(const char* prefix, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One line on stderr (unbuffered): "PREFIX: text". Everything that came
// from outside (URI, file names, printer texts) goes through here or
// Quoted(), so no line break or control character reaches CUPS's parser.
void Report(const char* prefix, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  fprintf(stderr, "%s: %s\n", prefix, CleanText(text).c_str());
}

void SetReason(bool on, const char* reason) {
  fprintf(stderr, "STATE: %c%s\n", on ? '+' : '-', reason);
}

// ---- Clock, signals, cancelling, side channel -------------------------------

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

volatile sig_atomic_t gTerminated = 0;

void OnTerminate(int) { gTerminated = 1; }

// What the side channel answers from, and whether a device ID request waits
// for the printer to be asked.
wplx::cups::SideChannelFacts gFacts;
bool gDeviceIdWanted = false;

void ServeRequests() {
  if (wplx::cups::ServeSideChannel(gFacts) == wplx::cups::SideChannelEvent::DeviceIdWanted)
    gDeviceIdWanted = true;
}

// The device ID is known now (possibly empty): answer a waiting request.
void LearnDeviceId(const std::string& deviceId) {
  if (!deviceId.empty() || !gFacts.deviceIdKnown) gFacts.deviceId = deviceId;
  gFacts.deviceIdKnown = true;
  if (gDeviceIdWanted) {
    wplx::cups::AnswerDeviceId(gFacts.deviceId);
    gDeviceIdWanted = false;
  }
}

// The link whose waits the callback watches, and an optional deadline at
// which the callback stops them. The callback aborts a link once and
// answers 0 afterwards: the library still asks it during the SessionEnd that
// follows an abort, and a negative answer there would cut that wait short.
PrinterLink* gWatchedLink = nullptr;
bool gWatchedAborted = false;
uint64_t gAbortAtMs = 0;

int CheckCancel() {
  ServeRequests();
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
    ServeRequests();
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

// Sets the callback's deadline for the life of the object; an inner
// deadline never extends an outer one.
class Deadline {
 public:
  explicit Deadline(uint64_t atMs) : outer_(gAbortAtMs) {
    gAbortAtMs = outer_ == 0 ? atMs : std::min(outer_, atMs);
  }
  ~Deadline() { gAbortAtMs = outer_; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Milliseconds left, at most limitMs, at least 1 (a zero limit means
  // "no limit" to some calls).
  static uint32_t Left(uint64_t limitMs) {
    if (gAbortAtMs == 0) return static_cast<uint32_t>(limitMs);
    uint64_t now = NowMs();
    uint64_t left = gAbortAtMs > now ? gAbortAtMs - now : 1;
    return static_cast<uint32_t>(std::clamp<uint64_t>(left, 1, limitMs));
  }
  static bool Passed() { return gAbortAtMs != 0 && NowMs() >= gAbortAtMs; }

 private:
  uint64_t outer_;
};

// ---- Device ID and addresses -------------------------------------------------

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

// Asks the opened link for its device ID record; empty when it gives none.
std::string AskDeviceId(Link& link, int32_t attempts, uint32_t timeoutMs) {
  uint8_t record[1024];
  int32_t length = 0;
  if (XPRN_GetDeviceID(link.get(), record, &length, sizeof(record), attempts,
                       timeoutMs) != 0)
    return {};
  size_t size = static_cast<size_t>(std::clamp<int32_t>(length, 0, sizeof(record)));
  return wplx::cups::DeviceIdText(std::span<const uint8_t>(record, size));
}

// ---- Address cache -----------------------------------------------------------

std::string CacheFolder() {
  const char* folder = getenv("CUPS_CACHEDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/var/cache/cups";
}

// Makes the cache file ready for the library; the path to hand it, or empty
// when printers cannot be remembered (said as a warning). A new file takes
// its folder's group and the folder's read and write bits, so that cupsd's
// lp user can update a file that a root run created; a root run also brings
// an existing file's group in line with its folder.
std::string PrepareCacheFile() {
  std::string folder = CacheFolder();
  std::string path = folder + "/" + kCacheFileName;
  struct stat folderInfo {};
  if (stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
    Report("WARNING", "The cache folder %s is missing; printer addresses are not remembered.",
           folder.c_str());
    return {};
  }
  mode_t mode = folderInfo.st_mode & 0666;
  // O_NONBLOCK: a FIFO in its place cannot hang the open; O_NOFOLLOW: a
  // symbolic link in its place is refused, not followed.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                mode);
  bool created = fd >= 0;
  if (!created && errno == EEXIST)
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Report("WARNING", "Cannot open the address cache %s (%s); printer addresses are not remembered.",
           path.c_str(), errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    return {};
  }
  struct stat info {};
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && (created || geteuid() == 0)) {
    if (info.st_gid != folderInfo.st_gid && fchown(fd, static_cast<uid_t>(-1), folderInfo.st_gid) != 0)
      Report("DEBUG", "Cannot give %s the group of its folder: %s", path.c_str(), strerror(errno));
    // umask may have taken bits away from a new file: the folder's rule wins.
    if (created && fchmod(fd, mode) != 0)
      Report("DEBUG", "Cannot set the mode of %s: %s", path.c_str(), strerror(errno));
  }
  close(fd);
  if (!regular) {
    Report("WARNING", "The address cache %s is not a regular file; printer addresses are not remembered.",
           path.c_str());
    return {};
  }
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    Report("WARNING",
           "The address cache %s is not writable by this user (uid %u); printer addresses are "
           "not remembered. Give the file the group of its folder and group write permission.",
           path.c_str(), static_cast<unsigned>(geteuid()));
    return path;  // still read: lookups work from what is recorded
  }
  return path;
}

// The address the cache file records for mac, or empty. Reads the file only.
std::string CachedAddress(const std::string& mac, const std::string& cache) {
  if (cache.empty()) return {};
  Link link;
  if (!link) return {};
  char address[32] = {};
  if (XPRN_GetIPAddressEx(link.get(), cache.c_str(), mac.c_str(), address, sizeof(address),
                          XPRN_SEARCH_CACHE_LIST, 1, 1500) != 0)
    return {};
  return address;
}

// ---- Listing -----------------------------------------------------------------

int ListPrinters() {
  uint64_t start = NowMs();
  // The scheme itself, so that a URI can also be entered by hand.
  printf("network wplx \"Unknown\" \"WPLX network printer (by MAC address)\"\n");
  fflush(stdout);

  std::string cache = PrepareCacheFile();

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
    if (XPRN_SearchPrintersEx(link.get(), found.data(), cache.empty() ? nullptr : cache.c_str(),
                              kMaxListed, &count, XPRN_SEARCH_BROADCAST, 1,
                              kListBroadcastMs) != 0)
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
    std::string model = deviceId.empty() ? "Unknown" : wplx::cups::MakeAndModel(deviceId);
    std::string info = (deviceId.empty() ? std::string("WPLX printer") : model) +
                       " (" + mac + ")";
    printf("network %s %s %s %s \"\"\n", wplx::cups::FormatDeviceUri(mac, address).c_str(),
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
  bool inClass = false;   // CLASS set: hand the job back at once
  std::string foundAddress;  // where the printer answered last in this run
  bool toldModel = false;
  bool toldMove = false;
};

enum class Outcome {
  Printed,
  NotReached,   // nothing sent: try again
  NotReady,     // the printer answers but is not ready: try again
  Interrupted,  // some data sent, then the link failed: CUPS reruns the job
  Cancelled,
  InputError,
};

// read() that goes on after signals other than SIGTERM.
ssize_t ReadInput(int fd, uint8_t* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0 || errno != EINTR || gTerminated) return n;
  }
}

// Whether the printer at address has the URI's MAC; false also when nothing
// answers there (answered tells which).
bool ProbeAddress(const DeviceUri& uri, const std::string& address, bool& answered) {
  Link link;
  answered = false;
  if (!link || !link.Open(address)) return false;
  char mac[32] = {};
  char reported[32] = {};
  if (XPRN_GetNICInfo(link.get(), mac, sizeof(mac), reported, sizeof(reported), 2,
                      Deadline::Left(kVerifyTimeoutMs)) != 0) {
    Report("DEBUG", "No answer from %s.", address.c_str());
    return false;
  }
  answered = true;
  if (Lower(mac) == uri.mac) return true;
  Report("DEBUG", "The printer at %s is %s, not %s.", address.c_str(), mac, uri.mac.c_str());
  return false;
}

// The address of the printer named by uri, or empty. The address it last
// answered at in this run comes first, then the cache file's address for its
// MAC (so that a moved printer costs no probe of its old address once it has
// been found), then ip=; then the library's lookup on the network.
std::string FindPrinter(const DeviceUri& uri, const std::string& cache, Job& job) {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& address) {
    if (!address.empty() && std::find(candidates.begin(), candidates.end(), address) ==
                                candidates.end())
      candidates.push_back(address);
  };
  add(job.foundAddress);
  add(CachedAddress(uri.mac, cache));
  add(uri.lastAddress);
  bool anyAnswer = false;
  std::string address;
  for (const std::string& candidate : candidates) {
    bool answered = false;
    if (ProbeAddress(uri, candidate, answered)) {
      address = candidate;
      break;
    }
    anyAnswer |= answered;
    if (gTerminated || Deadline::Passed()) return {};
  }
  if (address.empty()) {
    // Not where it was: unreachable until the lookup finds it.
    if (!anyAnswer) SetReason(true, kReasonOffline);
    Report("INFO", "Looking for printer %s on the network.", uri.mac.c_str());
    Link link;
    if (!link) return {};
    Deadline deadline(NowMs() + kLookupLimitMs);
    char found[32] = {};
    if (XPRN_GetIPAddressEx(link.get(), cache.empty() ? nullptr : cache.c_str(),
                            uri.mac.c_str(), found, sizeof(found), XPRN_SEARCH_COMBINED, 1,
                            Deadline::Left(kLookupTimeoutMs)) != 0 ||
        link.aborted())
      return {};
    address = found;
  }
  job.foundAddress = address;
  if (!uri.lastAddress.empty() && uri.lastAddress != address && !job.toldMove) {
    job.toldMove = true;
    Report("INFO", "Printer %s is now at %s.", uri.mac.c_str(), address.c_str());
    const char* queue = getenv("PRINTER");
    Report("NOTICE", "The queue's device URI names %s; lpadmin -p %s -v '%s' records the new address.",
           uri.lastAddress.c_str(), queue != nullptr ? queue : "QUEUE",
           wplx::cups::FormatDeviceUri(uri.mac, address).c_str());
  }
  return address;
}

// Ends the session (sent again while it fails) whatever deadline is
// running: a deadline passing during the end would otherwise cut its wait
// short.
void EndSession(Link& link) {
  gFacts.connected = false;
  uint64_t deadline = gAbortAtMs;
  gAbortAtMs = 0;
  if (wplx::tools::EndSession(link.get()) != 0)
    Report("DEBUG", "The printer did not answer the end of the session.");
  gAbortAtMs = deadline;
}

class Progress {
 public:
  explicit Progress(std::optional<int64_t> total) : total_(total.value_or(-1)) {}
  void Set(uint64_t taken) {
    sent_ = taken;
    uint64_t now = NowMs();
    if (now - lastMs_ >= kProgressEveryMs) Show(now);
  }
  void Show(uint64_t now) {
    lastMs_ = now;
    if (total_ > 0)
      Report("INFO", "Sent %" PRIu64 " of %" PRId64 " bytes (%d%%).", sent_, total_,
             static_cast<int>(static_cast<double>(sent_) * 100.0 / static_cast<double>(total_)));
    else
      Report("INFO", "Sent %" PRIu64 " bytes.", sent_);
  }
  uint64_t sent() const { return sent_; }

 private:
  int64_t total_;
  uint64_t sent_ = 0;
  uint64_t lastMs_ = 0;
};

// Reports why the write loop ended early, with what the printer had taken.
Outcome WriteFailure(wplx::tools::WriteStatus status, const wplx::tools::JobWriter& writer) {
  using wplx::tools::WriteStatus;
  uint64_t taken = writer.taken();
  switch (status) {
    case WriteStatus::kDone:
      return Outcome::Printed;
    case WriteStatus::kStopped:
      return Outcome::Cancelled;
    case WriteStatus::kLost:
      Report("ERROR", "The printer connection was lost after the printer had taken %" PRIu64
             " bytes.", taken);
      break;
    case WriteStatus::kNoReply:
      Report("ERROR", "The printer stopped answering after it had taken %" PRIu64 " bytes.",
             taken);
      break;
    case WriteStatus::kStalled:
      Report("ERROR", "The printer has taken no data for a while (%" PRIu64 " bytes taken).",
             taken);
      break;
    case WriteStatus::kBadCount:
      Report("ERROR", "The printer reported more bytes taken than were sent (%" PRIu64
             " bytes taken before).", taken);
      break;
  }
  return Outcome::Interrupted;
}

Outcome SendJobData(Link& link, Job& job) {
  std::optional<int64_t> total;
  if (job.fileSize >= 0) total = wplx::cups::TotalBytes(job.fileSize, job.copies);
  Progress progress(total);
  wplx::tools::WriteOptions options;
  options.progress = [&](uint64_t taken) { progress.Set(taken); };
  options.stopped = [] {
    ServeRequests();
    return gTerminated != 0;
  };
  wplx::tools::JobWriter writer(link.get(), options);
  auto write = [&](std::span<const uint8_t> data) {
    return WriteFailure(writer.Write(data), writer);
  };
  std::vector<uint8_t> buffer(kReadSize);
  for (int copy = 0; copy < job.copies; ++copy) {
    if (job.fileSize >= 0 && lseek(job.fd, 0, SEEK_SET) < 0) {
      Report("ERROR", "Cannot rewind the print file: %s", strerror(errno));
      return Outcome::InputError;
    }
    if (!job.firstPiece.empty()) {
      Outcome sent = write(job.firstPiece);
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
      Outcome sent = write(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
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

// Finds the printer and asks its device ID, within contimeout and a bound
// of its own (a filter waits for the answer): for a filter that asks for it
// over the side channel before it sends any data.
void IdentifyPrinter(const DeviceUri& uri, const std::string& cache, Job& job) {
  Deadline deadline(std::min(job.giveUpMs, NowMs() + kIdentifyLimitMs));
  std::string address = FindPrinter(uri, cache, job);
  std::string deviceId;
  if (!address.empty()) {
    Link link;
    if (link && link.Open(address)) deviceId = AskDeviceId(link, 2, Deadline::Left(kVerifyTimeoutMs));
  }
  LearnDeviceId(deviceId);
}

// Starts the session and waits until the printer is ready, within
// contimeout. Printed: the session runs and the printer is ready.
Outcome Connect(const DeviceUri& uri, Job& job, const std::string& cache, Link& link) {
  Deadline deadline(job.giveUpMs);
  std::string address = FindPrinter(uri, cache, job);
  if (gTerminated) return Outcome::Cancelled;
  if (address.empty()) {
    SetReason(true, kReasonOffline);
    Report("INFO", "The printer %s does not answer.", uri.mac.c_str());
    // A filter waiting for the device ID is told that none came.
    if (gDeviceIdWanted) {
      wplx::cups::AnswerDeviceId({});
      gDeviceIdWanted = false;
    }
    return Outcome::NotReached;
  }
  SetReason(false, kReasonOffline);

  if (!link || !link.Open(address)) return Outcome::NotReached;
  Report("DEBUG", "Printing to %s at %s.", uri.mac.c_str(), address.c_str());
  if (!job.toldModel) {
    std::string deviceId = AskDeviceId(link, 2, Deadline::Left(kVerifyTimeoutMs));
    if (!deviceId.empty()) {
      fprintf(stderr, "ATTR: printer-make-and-model=%s\n",
              Quoted(wplx::cups::MakeAndModel(deviceId)).c_str());
      job.toldModel = true;
    }
    LearnDeviceId(deviceId);
  }

  std::string text1 = wplx::cups::CutUtf8(job.user, 63);
  std::string text2 = wplx::cups::CutUtf8(job.title, 63);
  std::string text3 = wplx::cups::CutUtf8("CUPS job " + job.id, 255);
  wplx::tools::SessionStartOutcome started = wplx::tools::StartSession(
      link.get(), text1.c_str(), text2.c_str(), text3.c_str(), kSessionStartBounds,
      wplx::tools::Deadline::In(Deadline::Left(kSessionStartLimitMs)),
      [&] { return gTerminated != 0 || link.aborted(); });
  if (started.result != 0) {
    // A start that may have reached the printer (its reply lost, or the
    // stream refused after it) is ended, so the printer keeps no session
    // of ours.
    if (started.mayHaveStarted) EndSession(link);
    if (gTerminated) return Outcome::Cancelled;
    if (started.result == 2) {
      Report("INFO", "The printer is busy with another job.");
      return Outcome::NotReady;
    }
    Report("INFO", "The printer at %s did not start a session.", address.c_str());
    return Outcome::NotReached;
  }
  gFacts.connected = true;
  if (gTerminated) {
    EndSession(link);
    return Outcome::Cancelled;
  }
  SetReason(false, kReasonConnecting);
  Report("INFO", "Connected to printer.");

  bool toldNotReady = false;
  while (XPRN_StartPrint(link.get(), 0, Deadline::Left(kReadyWaitMs)) != 0) {
    if (gTerminated) {
      EndSession(link);
      return Outcome::Cancelled;
    }
    if (Deadline::Passed() || link.aborted()) {
      EndSession(link);
      return Outcome::NotReady;
    }
    if (!toldNotReady) {
      SetReason(true, kReasonNotReady);
      Report("INFO", "The printer is not ready; waiting for it.");
      toldNotReady = true;
    }
  }
  if (toldNotReady) SetReason(false, kReasonNotReady);
  return Outcome::Printed;
}

// One try at the whole job on one session.
Outcome PrintOnce(const DeviceUri& uri, Job& job, const std::string& cache) {
  SetReason(true, kReasonConnecting);
  Link link;
  Outcome connected = Connect(uri, job, cache, link);
  if (connected != Outcome::Printed) return connected;

  // From here on every way out ends the session.
  Outcome sent = SendJobData(link, job);
  if (sent != Outcome::Printed) {
    EndSession(link);
    return sent;
  }

  SetReason(true, kReasonWaitingForEnd);
  Report("INFO", "Waiting for the printer to finish.");
  int32_t ended = XPRN_EndPrint(link.get(), 0, kEndWaitMs);
  SetReason(false, kReasonWaitingForEnd);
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

// Opens the print file named by CUPS: without blocking (a FIFO cannot hang
// the backend), without following a final symbolic link, a regular file.
bool OpenPrintFile(const char* path, Job& job) {
  job.fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (job.fd < 0) {
    Report("ERROR", "Cannot open the print file %s: %s", path,
           errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    job.fd = 0;
    return false;
  }
  struct stat info {};
  if (fstat(job.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Report("ERROR", "The print file %s is not a regular file.", path);
    return false;
  }
  job.fileSize = info.st_size;
  return true;
}

// Reads the first piece of stdin, answering side channel requests while it
// waits: a filter may ask for the device ID before it writes anything.
ssize_t ReadFirstPiece(const DeviceUri& uri, const std::string& cache, Job& job) {
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wplx::cups::SideChannelFd(), POLLIN, 0}};
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, 1000);
    if (gTerminated) return -1;
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0 && fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      ServeRequests();
      if (gDeviceIdWanted) IdentifyPrinter(uri, cache, job);
    }
    if (ready > 0 && fds[0].revents != 0)
      return ReadInput(0, job.firstPiece.data(), job.firstPiece.size());
  }
}

int RunJob(int argc, char** argv) {
  const char* uriText = getenv("DEVICE_URI");
  if (uriText == nullptr || uriText[0] == '\0') uriText = argv[0];
  wplx::cups::UriCheck check = wplx::cups::ParseDeviceUri(uriText);
  if (!check.uri) {
    // Retrying cannot help: stop the queue until its URI is corrected.
    Report("ERROR",
           "The device URI \"%s\" cannot work: %s. Expected "
           "wplx://aa-bb-cc-dd-ee-ff?ip=A.B.C.D[&contimeout=SECONDS] (see wplx-cups-backend(7)).",
           uriText, check.error.c_str());
    return kBackendStop;
  }
  for (const std::string& warning : check.warnings) Report("WARNING", "%s", warning.c_str());
  const DeviceUri& uri = *check.uri;

  Job job;
  FileCloser closer(job.fd);
  job.id = argv[1];
  job.user = argv[2];
  job.title = argv[3];
  job.inClass = getenv("CLASS") != nullptr && getenv("CLASS")[0] != '\0';
  job.startMs = NowMs();
  job.giveUpMs = job.startMs + static_cast<uint64_t>(uri.connectTimeoutS) * 1000u;
  std::string cache = PrepareCacheFile();

  if (argc == 7) {
    if (!OpenPrintFile(argv[6], job)) return kBackendFailed;
    wplx::cups::CopiesCheck copies = wplx::cups::ParseCopies(argv[4]);
    if (!copies.valid)
      Report("WARNING", "The copies argument \"%s\" is not a number; printing 1 copy.", argv[4]);
    else if (copies.clamped)
      Report("WARNING", "%s copies asked; printing at most %d.", argv[4], wplx::cups::kMaxCopies);
    job.copies = copies.copies;
    if (job.fileSize == 0) {
      Report("INFO", "The print file is empty.");
      return kBackendOk;
    }
  } else {
    job.firstPiece.resize(kFirstPieceSize);
    ssize_t n = ReadFirstPiece(uri, cache, job);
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

  int pauseS = 1;
  for (;;) {
    Outcome outcome = PrintOnce(uri, job, cache);
    switch (outcome) {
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
      case Outcome::NotReady:
        break;
    }
    bool notReady = outcome == Outcome::NotReady;
    if (job.inClass) {
      Report("INFO", "The printer %s %s; queuing the job on the next printer in the class.",
             uri.mac.c_str(), notReady ? "is not ready" : "does not answer");
      Pause(kClassFailoverPauseS);
      return kBackendFailed;
    }
    if (PastGiveUp(job)) {
      Report("ERROR", "The printer %s %s (contimeout %d s); the job will be retried later.",
             uri.mac.c_str(), notReady ? "is not ready" : "is not responding",
             uri.connectTimeoutS);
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
