// wplx print: one whole print job. Session start, wait until the printer
// is ready, the data in pieces (the rest sent again whenever the printer
// took only part), wait for the end of the job, session end.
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
#include "interrupt.h"
#include "progress.h"

namespace wplx::cli {

namespace {

constexpr std::string_view kCommand = "print";

constexpr const char* kPrintHelp =
    "Usage: wplx print [OPTIONS] HOST FILE\n"
    "       wplx print [OPTIONS] HOST -        (the data from standard input)\n"
    "\n"
    "Prints FILE on the printer at HOST (IPv4 address or name): starts a\n"
    "session, waits until the printer is ready, sends the data, waits until\n"
    "the printer reports the end of the job and ends the session. The data\n"
    "is sent as it is, in the printer's own language.\n"
    "\n"
    "Options:\n"
    "  --attempts N       send attempts per request, 1 to 100 (default 3)\n"
    "  --timeout MS       time limit of each request in milliseconds (default 3000)\n"
    "  --port-kind N      open the port of this kind from the printer's port table\n"
    "                     (default 0: port 8611 without asking)\n"
    "  --chunk BYTES      bytes per data request, 1 to 1048576 (default 65536)\n"
    "  --wait-ready MS    how long to wait for the printer to be ready (default 60000)\n"
    "  --wait-end MS      how long to wait for the end of the job (default 300000)\n"
    "  --stall MS         give up when the printer takes no data for this long\n"
    "                     (default 30000)\n"
    "  --user TEXT        session text 1, at most 63 bytes (default: login name)\n"
    "  --host-name TEXT   session text 2, at most 63 bytes (default: host name)\n"
    "  --job-name TEXT    session text 3, at most 255 bytes (default: file name)\n"
    "  -q, --quiet        no progress line, even on a terminal\n"
    "  -h, --help         show this help\n"
    "\n"
    "On a terminal the bytes sent and the rate show on stderr. Ctrl-C stops\n"
    "the job; the session is still ended on the printer (exit code 4).\n"
    "\n"
    "Exit codes: 0 printed, 1 usage, 2 printer does not answer, 3 printer\n"
    "refused, was not ready or did not report the end in time, 4 interrupted,\n"
    "5 FILE cannot be read.\n";

constexpr OptionSpec kPrintOptions[] = {
    kAttemptsOption,      kTimeoutOption,     kPortKindOption,       {"chunk", true},
    {"wait-ready", true}, {"wait-end", true}, {"stall", true},       {"user", true},
    {"host-name", true},  {"job-name", true}, {"quiet", false, 'q'}, kHelpOption,
};

struct PrintOptions {
  PrinterOptions printer;
  size_t chunkBytes = 65536;
  uint32_t waitReadyMs = 60000;
  uint32_t waitEndMs = 300000;
  uint32_t stallMs = 30000;
  std::string texts[3];
  bool quiet = false;
};

// At most limit bytes, cut before a UTF-8 continuation byte.
std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string LoginName() {
  if (const char* user = std::getenv("USER"); user != nullptr && user[0] != '\0') return user;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return "unknown";
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string BaseName(const std::string& path) {
  if (path == "-") return "stdin";
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pause that a stop signal cuts short.
void Pause(int milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// The print data, read in pieces of any size from a file or stdin.
class Input {
 public:
  ~Input() {
    if (fd_ > STDIN_FILENO) close(fd_);
  }
  bool Open(const std::string& path, std::string* error) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
    } else {
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
      }
    }
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
      size_ = static_cast<uint64_t>(status.st_size);
    } else if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
      *error = path + " is a directory";
      return false;
    }
    return true;
  }
  // Fills buffer as far as the data goes; the count read, 0 at the end,
  // -1 on an error or a stop signal.
  ssize_t Read(std::vector<uint8_t>& buffer, std::string* error) {
    size_t filled = 0;
    while (filled < buffer.size()) {
      // A pipe may stay silent for good: look at the stop flag while waiting.
      pollfd readable{fd_, POLLIN, 0};
      if (Interrupted()) return -1;
      int ready = poll(&readable, 1, 100);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      ssize_t got = read(fd_, buffer.data() + filled, buffer.size() - filled);
      if (got > 0) {
        filled += static_cast<size_t>(got);
        continue;
      }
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
  if (!ReadPrinterOptions(kCommand, args, &options->printer, exitCode)) return false;
  if (std::optional<std::string> text = args.Value("chunk")) {
    std::optional<uint64_t> number = ParseUnsigned(*text, 1048576);
    if (!number || *number == 0) {
      *exitCode = UsageError(kCommand, "--chunk takes 1 to 1048576 bytes, not '" + *text + "'");
      return false;
    }
    options->chunkBytes = static_cast<size_t>(*number);
  }
  if (!ReadMilliseconds(kCommand, args, "wait-ready", &options->waitReadyMs, exitCode) ||
      !ReadMilliseconds(kCommand, args, "wait-end", &options->waitEndMs, exitCode) ||
      !ReadMilliseconds(kCommand, args, "stall", &options->stallMs, exitCode)) {
    return false;
  }
  options->texts[0] = CutUtf8(args.Value("user").value_or(LoginName()), 63);
  options->texts[1] = CutUtf8(args.Value("host-name").value_or(HostName()), 63);
  options->texts[2] = CutUtf8(args.Value("job-name").value_or(BaseName(file)), 255);
  options->quiet = args.Has("quiet");
  return true;
}

class Job {
 public:
  Job(Link& link, const std::string& host, const PrintOptions& options, Input& input)
      : link_(link),
        host_(host),
        options_(options),
        input_(input),
        progress_(!options.quiet && StderrIsTerminal()) {}

  // Session start up to the end of the data; the caller ends the session.
  int StartSession();
  int Run();
  int EndSession(int code);
  void Summary() const;

 private:
  int FailedRequest(const std::string& doing);
  void ShowTransfer(bool force);
  void ShowWaiting(const char* what, std::chrono::steady_clock::time_point since);

  Link& link_;
  const std::string& host_;
  const PrintOptions& options_;
  Input& input_;
  ProgressLine progress_;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point dataStart_{};
  double dataSeconds_ = 0;
};

int Job::FailedRequest(const std::string& doing) {
  progress_.Clear();
  int why = link_.ExplainFailure(options_.printer);
  if (why == kExitInterrupted) return Fail(kCommand, why, "interrupted: " + doing);
  if (why == kExitUnreachable) {
    return Fail(kCommand, why,
                "printer " + host_ + " does not answer (" + doing + ", no reply within " +
                    std::to_string(options_.printer.timeoutMs) + " ms)");
  }
  return Fail(kCommand, why, "printer " + host_ + " refused: " + doing);
}

void Job::ShowWaiting(const char* what, std::chrono::steady_clock::time_point since) {
  progress_.Show(std::string(what) + " (" + FormatSeconds(SecondsSince(since)) + ")");
}

void Job::ShowTransfer(bool force) {
  if (!progress_.enabled()) return;
  double seconds = SecondsSince(dataStart_);
  std::string text = "sending: " + FormatBytes(sent_);
  if (input_.size() > 0) {
    text += " of " + FormatBytes(input_.size()) + " (" +
            std::to_string(sent_ * 100 / input_.size()) + "%)";
  }
  if (seconds > 0.05) text += "  " + FormatBytes(static_cast<uint64_t>(sent_ / seconds)) + "/s";
  progress_.Show(text, force);
}

int Job::StartSession() {
  PrinterLink* handle = link_.get();
  const PrinterOptions& printer = options_.printer;
  auto since = std::chrono::steady_clock::now();
  auto limit = since + std::chrono::milliseconds(options_.waitReadyMs);
  while (true) {
    int32_t result =
        XPRN_SessionStart(handle, options_.texts[0].c_str(), options_.texts[1].c_str(),
                          options_.texts[2].c_str(), printer.attempts, printer.timeoutMs);
    if (result == 0) return kExitOk;
    if (result != 2) return FailedRequest("starting a session");
    // A job number without a session: the printer is busy with another job.
    if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
    if (std::chrono::steady_clock::now() >= limit) {
      progress_.Clear();
      return Fail(kCommand, kExitRefused,
                  "printer " + host_ + " did not start a session within " +
                      std::to_string(options_.waitReadyMs) + " ms (busy)");
    }
    ShowWaiting("printer busy; waiting to start a session", since);
    Pause(1000);
  }
}

int Job::Run() {
  PrinterLink* handle = link_.get();
  const PrinterOptions& printer = options_.printer;
  auto since = std::chrono::steady_clock::now();
  {
    WaitWatch watch(handle, std::nullopt,
                    [this, since] { ShowWaiting("waiting for the printer to be ready", since); });
    ShowWaiting("waiting for the printer to be ready", since);
    if (XPRN_StartPrint(handle, 0, options_.waitReadyMs) != 0) {
      if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
      int why = link_.ExplainFailure(printer);
      progress_.Clear();
      if (why == kExitRefused) {
        return Fail(kCommand, why,
                    "printer " + host_ + " did not become ready within " +
                        std::to_string(options_.waitReadyMs) + " ms");
      }
      return FailedRequest("waiting for the printer to be ready");
    }
  }

  std::vector<uint8_t> chunk(options_.chunkBytes);
  dataStart_ = std::chrono::steady_clock::now();
  auto lastAdvance = dataStart_;
  std::string error;
  ShowTransfer(true);
  while (true) {
    ssize_t length = input_.Read(chunk, &error);
    if (length < 0) {
      progress_.Clear();
      if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
      return Fail(kCommand, kExitLocalIo, error);
    }
    if (length == 0) break;
    size_t offset = 0;
    while (offset < static_cast<size_t>(length)) {
      if (Interrupted()) {
        progress_.Clear();
        return Fail(kCommand, kExitInterrupted,
                    "interrupted after " + std::to_string(sent_) + " bytes");
      }
      size_t rest = static_cast<size_t>(length) - offset;
      uint32_t accepted = 0;
      int32_t result = XPRN_DataWrite(handle, chunk.data() + offset, static_cast<int32_t>(rest),
                                      &accepted, printer.attempts, printer.timeoutMs);
      if (result != 0 && result != 2) {
        return FailedRequest("sending the print data after " + std::to_string(sent_) + " bytes");
      }
      if (accepted > rest) {
        progress_.Clear();
        return Fail(kCommand, kExitRefused,
                    "printer " + host_ + " reported taking " + std::to_string(accepted) +
                        " bytes of " + std::to_string(rest) + " sent");
      }
      offset += accepted;
      sent_ += accepted;
      auto now = std::chrono::steady_clock::now();
      if (accepted > 0) {
        lastAdvance = now;
      } else if (now - lastAdvance >= std::chrono::milliseconds(options_.stallMs)) {
        progress_.Clear();
        return Fail(kCommand, kExitRefused,
                    "printer " + host_ + " took no data for " + std::to_string(options_.stallMs) +
                        " ms (after " + std::to_string(sent_) + " bytes)");
      }
      ShowTransfer(false);
    }
  }
  dataSeconds_ = SecondsSince(dataStart_);
  ShowTransfer(true);

  since = std::chrono::steady_clock::now();
  WaitWatch watch(handle, std::nullopt,
                  [this, since] { ShowWaiting("waiting for the end of the job", since); });
  ShowWaiting("waiting for the end of the job", since);
  if (XPRN_EndPrint(handle, 0, options_.waitEndMs) != 0) {
    if (Interrupted()) {
      progress_.Clear();
      return Fail(kCommand, kExitInterrupted, "interrupted while waiting for the end of the job");
    }
    int why = link_.ExplainFailure(printer);
    progress_.Clear();
    if (why == kExitRefused) {
      return Fail(kCommand, why,
                  "printer " + host_ + " did not report the end of the job within " +
                      std::to_string(options_.waitEndMs) + " ms");
    }
    return FailedRequest("waiting for the end of the job");
  }
  progress_.Clear();
  return kExitOk;
}

int Job::EndSession(int code) {
  progress_.Clear();
  // Runs after an abort too: the printer learns that the job is over.
  if (XPRN_SessionEnd(link_.get(), options_.printer.attempts, options_.printer.timeoutMs) == 0) {
    return code;
  }
  if (code != kExitOk) {
    Warn(kCommand, "the printer did not confirm the end of the session");
    return code;
  }
  return Fail(kCommand, kExitRefused,
              "printer " + host_ + " did not confirm the end of the session");
}

void Job::Summary() const {
  char text[160];
  double rate = dataSeconds_ > 0 ? static_cast<double>(sent_) / dataSeconds_ : 0;
  std::snprintf(text, sizeof text, "printed %llu bytes on %s in %.2f s (%s/s)\n",
                static_cast<unsigned long long>(sent_), host_.c_str(), dataSeconds_,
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
  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
  if (std::optional<int> code = link.Open(kCommand, host, options.printer)) return *code;

  Job job(link, host, options, input);
  int code = job.StartSession();
  if (code != kExitOk) return code;
  code = job.EndSession(job.Run());
  if (code == kExitOk) job.Summary();
  return code;
}

}  // namespace wplx::cli
