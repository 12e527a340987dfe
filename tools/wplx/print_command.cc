// wplx print: one whole print job. Session start, wait until the printer
// is ready, the data through the shared write loop, wait for the end of
// the job, session end (after every start that may have reached the
// printer, whatever happened in between).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "deadline.h"
#include "interrupt.h"
#include "progress.h"
#include "retry.h"
#include "text.h"
#include "trace.h"
#include "write_loop.h"

namespace wplx::cli {

namespace {

// Prints a file or standard input as one job on one printer. RunPrintCommand opens the data and
// reads the first block before it opens the link, so a missing or empty input never reaches the
// printer. Job::Run then takes the steps in order; a step that fails stores its reason in outcome_
// and returns false, which skips the later steps but not End. Report finally turns outcome_ and
// the byte counts into text or JSON.
constexpr std::string_view kCommand = "print";

constexpr const char* kPrintHelp =
    "Usage: wplx print [OPTIONS] HOST FILE\n"
    "       wplx print [OPTIONS] HOST -        (the data from standard input)\n"
    "\n"
    "Prints FILE on the printer at HOST (IPv4 address or name): starts a\n"
    "session, waits until the printer is ready, sends the data, waits until\n"
    "the printer reports the end of the job and ends the session. The data\n"
    "is sent as it is, in the printer's own language. Empty data is not sent.\n"
    "\n"
    "Options:\n"
    "  --attempts N       times a request that gets no answer is sent, 1 to 100\n"
    "                     (default 8; print data is never sent twice)\n"
    "  --timeout MS       time limit of starting the session, retries included\n"
    "                     (default 10000); the steps below have their own limits\n"
    "  --port-kind N      open the port of this kind from the printer's port table\n"
    "                     (default 0: port 8611 without asking)\n"
    "  --chunk BYTES      largest piece of data per request, 1 to 1048576\n"
    "                     (default 1048576; smaller when the printer takes less)\n"
    "  --wait-ready MS    how long to wait for the printer to be ready (default 60000)\n"
    "  --wait-end MS      how long to wait for the end of the job (default 300000)\n"
    "  --stall MS         give up when the printer takes no data for this long\n"
    "                     (default 60000; also the limit of one piece's reply)\n"
    "  --user TEXT        session text 1, at most 63 bytes (default: login name)\n"
    "  --host-name TEXT   session text 2, at most 63 bytes (default: host name)\n"
    "  --job-name TEXT    session text 3, at most 255 bytes (default: file name)\n"
    "  -q, --quiet        no progress, neither on a terminal nor in a log\n"
    "  -j, --json         print the outcome as JSON on stdout\n"
    "  -v, --verbose      trace every library call on stderr\n"
    "  --version          show the version\n"
    "  -h, --help         show this help\n"
    "\n"
    "On a terminal the bytes sent and the rate show on stderr; off a terminal\n"
    "a line says what the job waits for once a step takes longer than 5 s.\n"
    "Ctrl-C stops the job; the session is still ended on the printer, and the\n"
    "data the printer took by then may print (exit code 4).\n"
    "\n"
    "Exit codes: 0 printed (or nothing to print), 1 usage, 2 printer does not\n"
    "answer or the connection was lost, 3 printer refused, was not ready or did\n"
    "not report the end in time, 4 interrupted, 5 FILE cannot be read.\n";

// The second field says whether an option takes a value: --chunk does, --quiet does not and has
// the short form -q.
constexpr OptionSpec kPrintOptions[] = {
    kAttemptsOption,      kTimeoutOption,     kPortKindOption,       {"chunk", true},
    {"wait-ready", true}, {"wait-end", true}, {"stall", true},       {"user", true},
    {"host-name", true},  {"job-name", true}, {"quiet", false, 'q'}, kJsonOption,
    kHelpOption,
};

// The defaults are repeated in kPrintHelp, and both have to change together. waitReadyMs is used
// twice, for a printer busy with another job and then for one that is not ready yet. Each wait
// counts from its own start, so 60000 can mean up to about 120 s in all.
struct PrintOptions {
  PrinterOptions printer;
  size_t chunkBytes = wplx::tools::kLargestPiece;
  uint32_t waitReadyMs = 60000;
  uint32_t waitEndMs = 300000;
  uint32_t stallMs = 60000;
  // In the order StartSession takes them: user, host name, job name.
  std::string texts[3];
  bool quiet = false;
  bool json = false;
};

// At most limit bytes, cut before a UTF-8 continuation byte.
std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // text is longer than limit here, so text[end] exists. Example with limit 63: after 62 ASCII
  // bytes comes a two-byte character, 64 bytes in all. text[63] is its second byte, so end moves
  // back to 62, where the first byte of the character stops the loop, and 62 bytes remain.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// An empty USER counts as unset. The user database is asked next, and "unknown" is the last
// resort, so the session text is not left empty.
std::string LoginName() {
  if (const char* user = std::getenv("USER"); user != nullptr && user[0] != '\0') return user;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return "unknown";
}

std::string HostName() {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if the
  // system cuts a long one without doing so.
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// "jobs/a.prn" gives "a.prn". A path that ends in a slash has nothing behind it and is returned
// whole.
std::string BaseName(const std::string& path) {
  if (path == "-") return "stdin";
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// The steady clock keeps the waits and rates right when the system time is changed during a job.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pause that a stop signal cuts short.
void Pause(int milliseconds) {
  // Splits the time into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. A handled
  // signal ends nanosleep early and the rest is not slept, so a caller has to check Interrupted
  // itself.
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// The print data, read in pieces of any size from a file or stdin.
class Input {
 public:
  ~Input() {
    // Leaves standard input open, which this class did not open, and skips the -1 of an input that
    // was never opened.
    if (fd_ > STDIN_FILENO) close(fd_);
  }
  bool Open(const std::string& path, std::string* error) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
    } else {
      // O_NOCTTY keeps a terminal device given as FILE from becoming the controlling terminal of
      // the program.
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
      }
    }
    struct stat status {};
    // Only a regular file has a size worth showing. For a pipe or a device size_ stays 0, and the
    // progress and the messages then leave out the total. A directory can be opened for reading,
    // so it is turned away here rather than at the first read.
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
      size_ = static_cast<uint64_t>(status.st_size);
    } else if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
      *error = path + " is a directory";
      return false;
    }
    return true;
  }
  // Fills buffer as far as the data goes, or with what came before a pause
  // of 100 ms; the count read, 0 at the end, -1 on an error or a stop signal.
  ssize_t Read(std::vector<uint8_t>& buffer, std::string* error) {
    size_t filled = 0;
    while (filled < buffer.size()) {
      // A pipe may stay silent for good: look at the stop flag while waiting.
      pollfd readable{fd_, POLLIN, 0};
      // Checked before each poll, so a stop is noticed within about 100 ms even if the signal
      // arrives between two calls. Bytes already in the buffer are then given up, and error stays
      // empty: callers have to ask Interrupted before they use the text.
      if (Interrupted()) return -1;
      int ready = poll(&readable, 1, 100);
      // A producer that pauses: send what came so far rather than wait.
      if (ready == 0 && filled > 0) break;
      // With nothing read yet, a silent pipe is waited for without a limit. Returning 0 here would
      // look like the end of the data.
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      ssize_t got = read(fd_, buffer.data() + filled, buffer.size() - filled);
      if (got > 0) {
        filled += static_cast<size_t>(got);
        continue;
      }
      // Also reached with bytes in the buffer: they are returned now, and the next call reports
      // the end with 0.
      if (got == 0) break;
      if (errno == EINTR && !Interrupted()) continue;
      if (errno == EINTR) return -1;
      *error = std::string("cannot read the print data: ") + std::strerror(errno);
      return -1;
    }
    return static_cast<ssize_t>(filled);
  }
  // The size of a regular file, 0 when not known.
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

bool ReadPrintOptions(const Args& args, const std::string& file, PrintOptions* options,
                      int* exitCode) {
  // These defaults belong to print and are set before ReadPrinterOptions gets the struct to fill
  // in.
  options->printer.attempts = 8;
  options->printer.timeoutMs = 10000;
  if (!ReadPrinterOptions(kCommand, args, &options->printer, exitCode)) return false;
  if (std::optional<std::string> text = args.Value("chunk")) {
    std::optional<uint64_t> number = ParseUnsigned(*text, 1048576);
    // Zero has to be refused: a block of no bytes would make every read look like the end of the
    // data.
    if (!number || *number == 0) {
      *exitCode = UsageError(kCommand, "--chunk takes 1 to 1048576 bytes, not '" + *text + "'");
      return false;
    }
    options->chunkBytes = static_cast<size_t>(*number);
  }
  // The first bad value ends the chain, so exitCode belongs to that one and the later options are
  // not read.
  if (!ReadMilliseconds(kCommand, args, "wait-ready", &options->waitReadyMs, exitCode) ||
      !ReadMilliseconds(kCommand, args, "wait-end", &options->waitEndMs, exitCode) ||
      !ReadMilliseconds(kCommand, args, "stall", &options->stallMs, exitCode)) {
    return false;
  }
  // The cut applies to given texts and defaults alike. A long file name is shortened without a
  // message.
  options->texts[0] = CutUtf8(args.Value("user").value_or(LoginName()), 63);
  options->texts[1] = CutUtf8(args.Value("host-name").value_or(HostName()), 63);
  options->texts[2] = CutUtf8(args.Value("job-name").value_or(BaseName(file)), 255);
  options->quiet = args.Has("quiet");
  options->json = args.Has("json");
  return true;
}

// How a job ended, for the one message and the JSON outcome.
struct Outcome {
  int code = kExitOk;
  std::string message;  // empty on success
};

class Job {
 public:
  // Job keeps references to the link, the host, the options and the input, so the caller has to
  // declare them before the job and leave them alive until it is gone.
  Job(Link& link, const std::string& host, const PrintOptions& options, Input& input)
      : link_(link),
        host_(host),
        options_(options),
        input_(input),
        progress_(!options.quiet && StderrIsTerminal(), !options.quiet, "print") {}

  // Reads the first block of data; false when there is none (or an error,
  // then in outcome).
  bool ReadFirstBlock();
  // Session start up to the end of the job, and the session end.
  void Run();
  // After ReadFirstBlock returns false, the code in here tells an empty input (kExitOk) from a
  // failure.
  const Outcome& outcome() const { return outcome_; }
  void Report() const;

 private:
  bool Start();
  bool WaitUntilReady();
  bool SendData();
  bool WaitForTheEnd();
  void End();
  bool Failed(int code, std::string message);
  bool Stopped(const std::string& during);
  std::string TakenText() const;
  void ShowTransfer(bool force);
  void ShowWaiting(const std::string& what, std::chrono::steady_clock::time_point since,
                   uint32_t limitMs);

  Link& link_;
  const std::string& host_;
  const PrintOptions& options_;
  Input& input_;
  ProgressLine progress_;
  // Sized once to chunkBytes in ReadFirstBlock and reused for each read. Only the first
  // blockLength_ bytes hold data, and a length of 0 ends the loop in SendData.
  std::vector<uint8_t> block_;
  size_t blockLength_ = 0;
  // Once true it stays true, even if a later attempt fails; End does nothing while it is false.
  bool started_ = false;  // a session start may have reached the printer
  bool dataDone_ = false;
  uint64_t taken_ = 0;
  uint64_t unconfirmed_ = 0;  // sent in a piece whose reply did not come
  std::chrono::steady_clock::time_point dataStart_{};
  // Set once the data is complete, with the time spent waiting for a slow input included. It stays
  // 0 for a job that ends earlier.
  double dataSeconds_ = 0;
  Outcome outcome_;
};

// Always returns false, so that a step can store its failure and leave in one statement. The
// progress line is cleared first, or the message would land behind it.
bool Job::Failed(int code, std::string message) {
  progress_.Clear();
  outcome_ = Outcome{code, std::move(message)};
  return false;
}

// With 1000 bytes taken from a file of 5000 and 200 unconfirmed, this gives "1000 of 5000 bytes
// (and 200 more sent that it did not confirm)". The total is missing for a pipe.
std::string Job::TakenText() const {
  std::string text = std::to_string(taken_) +
                     (input_.size() > 0 ? " of " + std::to_string(input_.size()) : "") + " bytes";
  if (unconfirmed_ > 0) {
    text += " (and " + std::to_string(unconfirmed_) + " more sent that it did not confirm)";
  }
  return text;
}

// One message for a stop, whatever the step: what was sent, and what that
// means for the paper.
bool Job::Stopped(const std::string& during) {
  std::string text = "interrupted " + during;
  // Unconfirmed bytes count as sent, since the printer may have them although its reply did not
  // come. If no session can have started either, the text says only what was interrupted.
  if (taken_ > 0 || unconfirmed_ > 0) {
    text += " after the printer took " + TakenText() + "; the session was ended, and the part "
            "already sent may print";
  } else if (started_) {
    text += "; no data was sent, the session was ended";
  }
  return Failed(kExitInterrupted, text);
}

void Job::ShowWaiting(const std::string& what, std::chrono::steady_clock::time_point since,
                      uint32_t limitMs) {
  progress_.Show(what + " (" + FormatSeconds(SecondsSince(since)) + " of at most " +
                 FormatSeconds(limitMs / 1000.0) + ")");
}

void Job::ShowTransfer(bool force) {
  if (!progress_.enabled()) return;
  double seconds = SecondsSince(dataStart_);
  std::string text = "sending: " + FormatBytes(taken_);
  // The test also guards the division: size is 0 for a pipe. 524288 of 2097152 bytes show as 25%.
  if (input_.size() > 0) {
    text += " of " + FormatBytes(input_.size()) + " (" +
            std::to_string(taken_ * 100 / input_.size()) + "%)";
  }
  // Right after the start the elapsed time is so short that a rate would be meaningless, so it is
  // held back for 0.05 s.
  if (seconds > 0.05) text += "  " + FormatBytes(static_cast<uint64_t>(taken_ / seconds)) + "/s";
  progress_.Show(text, force);
}

bool Job::ReadFirstBlock() {
  block_.resize(options_.chunkBytes);
  std::string error;
  // Runs before the link is opened, so a slow producer on a pipe keeps no printer occupied while
  // it prepares its first bytes.
  ssize_t length = input_.Read(block_, &error);
  if (length < 0) {
    if (Interrupted()) return Failed(kExitInterrupted, "interrupted");
    return Failed(kExitLocalIo, error);
  }
  blockLength_ = static_cast<size_t>(length);
  return blockLength_ > 0;
}

bool Job::Start() {
  PrinterLink* handle = link_.get();
  const PrinterOptions& printer = options_.printer;
  auto since = std::chrono::steady_clock::now();
  auto busyUntil = since + std::chrono::milliseconds(options_.waitReadyMs);
  // Takes at most 1000 ms from the time limit: the default of 10000 gives 1000, a --timeout of 300
  // stays 300.
  wplx::tools::RetryBounds bounds{printer.attempts, std::min<uint32_t>(printer.timeoutMs, 1000), 1};
  progress_.NewStep();
  while (true) {
    // Each round gets a fresh deadline of timeoutMs. busyUntil limits only the repeated tries at a
    // busy printer, and it is checked after a try, so even --wait-ready 0 makes one.
    wplx::tools::SessionStartOutcome start = wplx::tools::StartSession(
        handle, options_.texts[0].c_str(), options_.texts[1].c_str(), options_.texts[2].c_str(),
        bounds, wplx::tools::Deadline::In(printer.timeoutMs), Interrupted);
    // Has to be noted before any of the returns below, because End relies on it to close a session
    // whose start got no clear answer.
    started_ = started_ || start.mayHaveStarted;
    if (start.result == 0) return true;
    if (Interrupted()) return Stopped("while starting a session");
    if (start.result == 1 && start.unanswered) {
      return Failed(kExitUnreachable, "printer " + host_ +
                                          " does not answer (starting a session: no reply to " +
                                          std::to_string(start.calls) + " request(s) within " +
                                          std::to_string(printer.timeoutMs) + " ms)");
    }
    // Past this test only result 2 is left, the one case that is tried again.
    if (start.result != 2) {
      return Failed(kExitRefused, "printer " + host_ + " refused: starting a session (" +
                                      wplx::tools::ReasonText(start.reason) + ")");
    }
    // A job number without a session: the printer is busy with another job.
    if (std::chrono::steady_clock::now() >= busyUntil) {
      return Failed(kExitRefused, "printer " + host_ + " did not start a session within " +
                                      std::to_string(options_.waitReadyMs) +
                                      " ms (busy with another job; wait longer with --wait-ready)");
    }
    ShowWaiting("printer busy with another job; waiting to start a session", since,
                options_.waitReadyMs);
    // A stop signal cuts this short; StartSession gets Interrupted as well, and the check behind
    // it ends the loop.
    Pause(1000);
  }
}

bool Job::WaitUntilReady() {
  PrinterLink* handle = link_.get();
  auto since = std::chrono::steady_clock::now();
  const std::string what = "waiting for the printer to be ready";
  progress_.NewStep();
  // The tick refers to what and since, which are declared before the watch and so outlive it. The
  // watch has no deadline of its own, as XPRN_StartPrint gets the limit itself. Only one WaitWatch
  // can be in force; this one ends with the function, before WaitForTheEnd creates the next.
  WaitWatch watch(handle, std::nullopt,
                  [&] { ShowWaiting(what, since, options_.waitReadyMs); });
  ShowWaiting(what, since, options_.waitReadyMs);
  if (wplx::tools::Tracing()) wplx::tools::Trace("XPRN_StartPrint limit " + std::to_string(options_.waitReadyMs) + " ms");
  int32_t result = XPRN_StartPrint(handle, 0, options_.waitReadyMs);
  if (wplx::tools::Tracing()) wplx::tools::Trace("XPRN_StartPrint -> " + std::to_string(result));
  if (result == 0) return true;
  if (Interrupted()) return Stopped("while waiting for the printer to be ready");
  // The wait ends at its limit, or sooner after 16 status polls that failed.
  wplx::tools::FailureReason why = wplx::tools::LastReason(handle);
  // Without a reason from the library, the elapsed time decides, with 50 ms of slack. With a limit
  // of 60000 ms, a failure after 59960 ms counts as not ready (60010 >= 60000), while one after
  // 20000 ms means that the status polls failed.
  if (why.reason == XPRN_REASON_NOT_READY ||
      (why.reason == XPRN_REASON_NONE && SecondsSince(since) * 1000 + 50 >= options_.waitReadyMs)) {
    return Failed(kExitRefused, "printer " + host_ + " did not become ready within " +
                                    std::to_string(options_.waitReadyMs) +
                                    " ms (wait longer with --wait-ready)");
  }
  return Failed(kExitUnreachable, "printer " + host_ +
                                      " did not report its status: 16 status polls failed "
                                      "while waiting for it to be ready");
}

bool Job::SendData() {
  wplx::tools::WriteOptions write;
  write.largestPiece = options_.chunkBytes;
  // A piece gets at least one second for its reply: --stall 200 gives 1000 here, while stallMs
  // below stays 200.
  write.pieceTimeoutMs = std::max<uint32_t>(options_.stallMs, 1000);
  write.stallMs = options_.stallMs;
  // Called during Write, so the progress moves within a block too. The lambda holds this, and the
  // writer that uses it is gone before the job.
  write.progress = [this](uint64_t taken) {
    taken_ = taken;
    ShowTransfer(false);
  };
  write.stopped = Interrupted;
  wplx::tools::JobWriter writer(link_.get(), write);
  dataStart_ = std::chrono::steady_clock::now();
  progress_.NewStep();
  ShowTransfer(true);
  std::string error;
  while (blockLength_ > 0) {
    wplx::tools::WriteStatus status =
        writer.Write(std::span<const uint8_t>(block_.data(), blockLength_));
    // Both counts are fetched before the switch, because the messages for each failure include
    // them through TakenText.
    taken_ = writer.taken();
    unconfirmed_ = writer.unconfirmed();
    switch (status) {
      // Leaves only the switch; the loop goes on with the next block. Every other status returns
      // and leaves the job incomplete, with End still to come.
      case wplx::tools::WriteStatus::kDone:
        break;
      case wplx::tools::WriteStatus::kStopped:
        return Stopped("while sending the print data");
      case wplx::tools::WriteStatus::kLost:
        return Failed(kExitUnreachable,
                      "the print data stopped at printer " + host_ + " (" +
                          wplx::tools::ReasonText(writer.failure()) + ") after the printer took " +
                          TakenText() + "; the job is incomplete");
      case wplx::tools::WriteStatus::kNoReply:
        return Failed(kExitUnreachable,
                      "printer " + host_ + " stopped answering: no reply to a piece of data "
                      "within " + std::to_string(write.pieceTimeoutMs) + " ms after it took " +
                      TakenText() + "; the job is incomplete");
      case wplx::tools::WriteStatus::kStalled:
        return Failed(kExitRefused, "printer " + host_ + " took no data for " +
                                        std::to_string(options_.stallMs) + " ms (after " +
                                        TakenText() + "; wait longer with --stall)");
      case wplx::tools::WriteStatus::kBadCount:
        return Failed(kExitRefused, "printer " + host_ +
                                        " reported taking more bytes than it was sent (after " +
                                        TakenText() + ")");
    }
    // The block may be overwritten now because its bytes were taken. A short read from a pausing
    // pipe is sent as it is, and only 0 ends the job's data.
    ssize_t length = input_.Read(block_, &error);
    if (length < 0) {
      if (Interrupted()) return Stopped("while reading the print data");
      return Failed(kExitLocalIo, error + " (after the printer took " + TakenText() + ")");
    }
    blockLength_ = static_cast<size_t>(length);
  }
  dataSeconds_ = SecondsSince(dataStart_);
  // Reached only after the input reported its end, so dataComplete in the JSON means that the
  // printer took all of it.
  dataDone_ = true;
  ShowTransfer(true);
  return true;
}

bool Job::WaitForTheEnd() {
  PrinterLink* handle = link_.get();
  auto since = std::chrono::steady_clock::now();
  const std::string what = "all " + std::to_string(taken_) + " bytes delivered; waiting for the "
                           "printer to report the end of the job";
  progress_.NewStep();
  // As in WaitUntilReady, the watch only redraws the waiting text, and the limit is kept by
  // XPRN_EndPrint.
  WaitWatch watch(handle, std::nullopt, [&] { ShowWaiting(what, since, options_.waitEndMs); });
  ShowWaiting(what, since, options_.waitEndMs);
  if (wplx::tools::Tracing()) wplx::tools::Trace("XPRN_EndPrint limit " + std::to_string(options_.waitEndMs) + " ms");
  int32_t result = XPRN_EndPrint(handle, 0, options_.waitEndMs);
  if (wplx::tools::Tracing()) wplx::tools::Trace("XPRN_EndPrint -> " + std::to_string(result));
  if (result == 0) return true;
  if (Interrupted()) return Stopped("while waiting for the end of the job");
  wplx::tools::FailureReason why = wplx::tools::LastReason(handle);
  // Same test as in WaitUntilReady: a wait that used up its limit is a refusal (code 3), one that
  // failed well before it is a lost printer (code 2). Both messages say that the data was
  // delivered, so that the user does not simply print it again.
  if (why.reason == XPRN_REASON_NOT_READY ||
      (why.reason == XPRN_REASON_NONE && SecondsSince(since) * 1000 + 50 >= options_.waitEndMs)) {
    return Failed(kExitRefused,
                  "all " + std::to_string(taken_) + " bytes were delivered to printer " + host_ +
                      ", but it did not report the end of the job within " +
                      std::to_string(options_.waitEndMs) +
                      " ms; it may still be printing (wait longer with --wait-end MS)");
  }
  return Failed(kExitUnreachable,
                "all " + std::to_string(taken_) + " bytes were delivered to printer " + host_ +
                    ", but 16 status polls in a row failed while waiting for the end of the job");
}

void Job::End() {
  if (!started_) return;
  progress_.Clear();
  // After a start that got no answer the printer may well be gone: the
  // end then takes no longer than the start was given.
  wplx::tools::RetryBounds bounds = wplx::tools::kSessionEndBounds;
  // The smaller value wins on both lines: --attempts 1 allows one call at most, and --timeout 300
  // allows a call no more than 300 ms.
  bounds.calls = std::min(bounds.calls, options_.printer.attempts);
  bounds.callMs = std::min(bounds.callMs, options_.printer.timeoutMs);
  wplx::tools::SessionEndOutcome end = wplx::tools::EndSessionDetailed(link_.get(), bounds);
  if (end.ended) return;
  // Past this line the earlier steps have all succeeded, which is why the messages below can say
  // that the job was delivered and reported ended.
  if (outcome_.code != kExitOk) return;  // the first failure is the one reported
  outcome_ = end.answered
                 ? Outcome{kExitRefused, "printer " + host_ +
                                             " refused to end the session (the job itself was "
                                             "delivered and reported ended)"}
                 : Outcome{kExitUnreachable,
                           "printer " + host_ +
                               " did not answer the end of the session (the job itself was "
                               "delivered and reported ended)"};
}

void Job::Run() {
  // The result of WaitForTheEnd is not needed, since a failure is already in outcome_. End runs
  // after it in every case, as the printer may hold a session open whichever step failed.
  if (Start() && WaitUntilReady() && SendData()) WaitForTheEnd();
  End();
}

void Job::Report() const {
  if (options_.json) {
    char seconds[32];
    // Goes into the JSON as a bare number with three decimals: 1.23456 becomes 1.235.
    std::snprintf(seconds, sizeof seconds, "%.3f", dataSeconds_);
    std::string out = "{\"host\":" + JsonString(host_) +
                      ",\"ok\":" + (outcome_.code == kExitOk ? "true" : "false") +
                      ",\"exitCode\":" + std::to_string(outcome_.code) +
                      ",\"bytesTaken\":" + std::to_string(taken_) +
                      ",\"bytesUnconfirmed\":" + std::to_string(unconfirmed_) +
                      ",\"dataComplete\":" + (dataDone_ ? "true" : "false") +
                      ",\"dataSeconds\":" + seconds + ",\"error\":" +
                      (outcome_.message.empty() ? std::string("null") : JsonString(outcome_.message)) +
                      "}\n";
    WriteOut(kCommand, out);
  }
  // A failure is reported here as well after the JSON, which carries the same message in "error".
  if (outcome_.code != kExitOk) {
    Fail(kCommand, outcome_.code, outcome_.message);
    return;
  }
  if (options_.json) return;
  char text[160];
  // Avoids a division by zero if no time was measured. 1048576 bytes in 0.5 s give 2097152 bytes
  // per second.
  double rate = dataSeconds_ > 0 ? static_cast<double>(taken_) / dataSeconds_ : 0;
  std::snprintf(text, sizeof text, "printed %llu bytes on %s in %.2f s (%s/s)\n",
                static_cast<unsigned long long>(taken_), host_.c_str(), dataSeconds_,
                FormatBytes(static_cast<uint64_t>(rate)).c_str());
  WriteOut(kCommand, text);
}

}  // namespace

int RunPrintCommand(std::span<char* const> words) {
  Args args;
  int exitCode = kExitOk;
  if (!ParseCommandLine(kCommand, words, kPrintOptions, kPrintHelp, &args, &exitCode)) {
    return exitCode;
  }
  if (args.positional().size() != 2) return UsageError(kCommand, "give HOST and FILE (or -)");
  const std::string& host = args.positional()[0];
  const std::string& file = args.positional()[1];
  PrintOptions options;
  if (!ReadPrintOptions(args, file, &options, &exitCode)) return exitCode;

  Input input;
  std::string error;
  if (!input.Open(file, &error)) return Fail(kCommand, kExitLocalIo, error);
  // Declared after the input and before the job, so the job, which refers to both, is destroyed
  // first.
  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
  Job job(link, host, options, input);
  if (!job.ReadFirstBlock()) {
    if (job.outcome().code != kExitOk) {
      job.Report();
      return job.outcome().code;
    }
    // Nothing to print: a session for no data would only wait for an end
    // of job that never comes.
    Warn(kCommand, (file == "-" ? std::string("standard input") : file) +
                       " is empty; nothing was sent to the printer");
    // Only for --json, where it gives code 0 and no bytes taken. In text mode Report would claim
    // that 0 bytes were printed, right after the warning.
    if (options.json) job.Report();
    return kExitOk;
  }
  // From here on the printer is involved. If opening fails, no session exists yet, so the command
  // can return without End.
  if (std::optional<int> code = link.Open(kCommand, host, options.printer)) return *code;
  job.Run();
  job.Report();
  return job.outcome().code;
}

}  // namespace wplx::cli
