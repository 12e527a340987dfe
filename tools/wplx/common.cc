/*
 * Carries a wplx command from its raw words to an open printer link, and turns failures into an
 * stderr line and an exit code. A command parses its words, reads the printer options, then makes
 * a Link and opens it; Open starts the deadline that its own query runs under. The parsing and
 * cache helpers stop a command by returning false or nullopt with *exitCode set, whereas
 * Link::Open returns the code itself and nullopt means success.
 */
#include "common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "interrupt.h"
#include "trace.h"

#ifndef WPLX_VERSION
#define WPLX_VERSION "unknown"
#endif

namespace wplx::cli {

const char* const kCommonOptionsHelp =
    "  -v, --verbose      trace every library call and its result on stderr\n"
    "  --version          show the version\n";

int PrintVersion() {
  std::printf("wplx %s\n", WPLX_VERSION);
  return std::fflush(stdout) == 0 ? kExitOk : kExitLocalIo;
}

void EnableTrace() {
  wplx::tools::SetTraceSink([](std::string_view line) {
    std::fprintf(stderr, "wplx: trace: %.*s\n", static_cast<int>(line.size()), line.data());
  });
}

int Fail(std::string_view command, int code, std::string_view message) {
  std::fprintf(stderr, "wplx: %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
  return code;
}

int NoLinkFailure(std::string_view command) {
  return Fail(command, kExitLocalIo, "cannot create a link (out of memory)");
}

int UsageError(std::string_view command, std::string_view message) {
  std::string text(message);
  text += " (see: wplx ";
  text += command;
  text += " --help)";
  return Fail(command, kExitUsage, text);
}

void Warn(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "wplx: %.*s: warning: %.*s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(message.size()), message.data());
}

// False means the command must stop and return *exitCode, which is kExitOk after a successful
// --help or --version and an error code after a bad word.
bool ParseCommandLine(std::string_view command, std::span<char* const> words,
                      std::span<const OptionSpec> specs, const char* help, Args* args,
                      int* exitCode) {
  std::string error;
  // specs is read-only, so the two shared options go into a copy; --help is not added and has to
  // be in the caller's specs.
  std::vector<OptionSpec> all(specs.begin(), specs.end());
  all.push_back(kVerboseOption);
  all.push_back(kVersionOption);
  if (!args->Parse(words, all, &error)) {
    *exitCode = UsageError(command, error);
    return false;
  }
  // --version wins over --help, and a bad word anywhere on the line beats both because parsing
  // comes first.
  if (args->Has("version")) {
    *exitCode = PrintVersion();
    return false;
  }
  if (args->Has("verbose")) EnableTrace();
  if (args->Has("help")) {
    std::fputs(help, stdout);
    *exitCode = std::fflush(stdout) == 0 ? kExitOk : kExitLocalIo;
    return false;
  }
  return true;
}

bool ReadMilliseconds(std::string_view command, const Args& args, std::string_view name,
                      uint32_t* value, int* exitCode) {
  std::optional<std::string> text = args.Value(name);
  // Without the option, *value keeps what the caller put there, which is how defaults survive.
  if (!text) return true;
  std::optional<uint64_t> number = ParseUnsigned(*text, UINT32_MAX);
  if (!number) {
    *exitCode =
        UsageError(command, "--" + std::string(name) +
                                " takes milliseconds, 0 to 4294967295, not '" + *text + "'");
    return false;
  }
  *value = static_cast<uint32_t>(*number);
  return true;
}

// Overwrites only the fields whose options were given, so a caller sets its own defaults first, as
// ReadDiscoveryOptions does with attempts. On a usage error the fields read earlier stay changed.
bool ReadPrinterOptions(std::string_view command, const Args& args, PrinterOptions* options,
                        int* exitCode) {
  if (std::optional<std::string> text = args.Value("attempts")) {
    std::optional<int64_t> number = ParseSigned(*text, 1, 100);
    if (!number) {
      *exitCode =
          UsageError(command, "--attempts takes a number from 1 to 100, not '" + *text + "'");
      return false;
    }
    options->attempts = static_cast<int32_t>(*number);
  }
  if (!ReadMilliseconds(command, args, "timeout", &options->timeoutMs, exitCode)) return false;
  if (std::optional<std::string> text = args.Value("port-kind")) {
    std::optional<int64_t> number = ParseSigned(*text, 0, 255);
    if (!number) {
      *exitCode =
          UsageError(command, "--port-kind takes a number from 0 to 255, not '" + *text + "'");
      return false;
    }
    options->portKind = static_cast<int32_t>(*number);
  }
  return true;
}

wplx::tools::RetryBounds QueryBounds(const PrinterOptions& options) {
  // The bound on one try is the smaller of the two limits: a timeout of 300 ms gives 300 ms, while
  // 3000 ms gives 1000 ms.
  return wplx::tools::RetryBounds{options.attempts, std::min(kTryLimitMs, options.timeoutMs), 1};
}

wplx::tools::RetryOutcome Ask(std::string_view name, PrinterLink* link,
                              const PrinterOptions& options,
                              const wplx::tools::Deadline& deadline,
                              const wplx::tools::Request& request) {
  return wplx::tools::Retry(name, link, QueryBounds(options), deadline, request, Interrupted);
}

bool DeclareInterfaceLevel(PrinterLink* link) {
  int32_t level = kInterfaceLevel;
  int32_t four = 4;
  return XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four) == 0;
}

Link::Link() {
  if (XPRN_Init(&link_) != 0) {
    // A null link_ is what ok() tests and what makes the destructor do nothing, so signal watching
    // and the cancel check are skipped for it.
    link_ = nullptr;
    return;
  }
  WatchLinkForSignals(link_);
  InstallCancelCheck(link_, 100);
}

Link::~Link() {
  if (link_ == nullptr) return;
  Close();
  // Watching ends before the link is terminated, so that a signal cannot reach a link that is
  // already gone.
  UnwatchLinkForSignals();
  XPRN_Terminate(&link_);
}

std::optional<int> Link::Open(std::string_view command, const std::string& host,
                              const PrinterOptions& options) {
  // The clock starts before the name lookup, so a slow resolver uses up part of the command's
  // time.
  deadline_ = wplx::tools::Deadline::In(options.timeoutMs);
  std::string error;
  std::string address = ResolveHost(host, &error);
  if (address.empty()) return Fail(command, kExitUnreachable, error);
  // Opening sends nothing for port kind 0; otherwise it asks the port
  // table, a query like any other.
  wplx::tools::RetryOutcome open =
      Ask("XPRN_OpenEx " + address + " port kind " + std::to_string(options.portKind), link_, options,
          deadline_, [&](int32_t attempts, uint32_t timeoutMs) {
            return XPRN_OpenEx(link_, address.c_str(), options.portKind, attempts, timeoutMs);
          });
  if (open.result == 0) {
    open_ = true;
    DeclareInterfaceLevel(link_);
    return std::nullopt;
  }
  // An interrupt can also make the open fail, so it is checked first; otherwise Ctrl-C would be
  // reported as a silent printer or a socket error.
  if (Interrupted()) return Fail(command, kExitInterrupted, "interrupted");
  // With the default port kind nothing was sent, so the printer cannot be to blame and the code is
  // 5, not 2.
  if (options.portKind == XPRN_PORT_DEFAULT) {
    return Fail(command, kExitLocalIo, "cannot open a socket toward " + address);
  }
  // An answer without the kind, or no answer at all?
  if (!open.unanswered()) {
    return Fail(command, kExitRefused,
                "printer " + address + " has no port of kind " + std::to_string(options.portKind));
  }
  return Fail(command, kExitUnreachable,
              "printer " + address + " does not answer (no port table within " +
                  std::to_string(options.timeoutMs) + " ms)");
}

// open_ makes a second call do nothing, so a command may close early although the destructor calls
// this again. link_ itself lasts until the destructor.
void Link::Close() {
  if (!open_) return;
  XPRN_Close(link_);
  open_ = false;
}

std::string ResolveHost(const std::string& host, std::string* error) {
  in_addr address{};
  // inet_pton takes only the full four-part form, so "10.1" goes on to getaddrinfo, and an address
  // found there comes back as four-part text.
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    *error = "cannot resolve '" + host + "' to an IPv4 address: " + gai_strerror(status);
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  // The cast holds because hints asked for AF_INET alone. Only the first address is used, and it
  // is turned into text before freeaddrinfo releases the list.
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

std::string DefaultCachePath() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is invalid and is ignored.
  if (cacheHome != nullptr && cacheHome[0] == '/') {
    return std::string(cacheHome) + "/wplxnet/printers.cache";
  }
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, and the password database is asked instead.
  std::string homeDir = home != nullptr && home[0] != '\0' ? home : "";
  if (homeDir.empty()) {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      homeDir = entry->pw_dir;
    }
  }
  if (homeDir.empty()) return {};
  return homeDir + "/.cache/wplxnet/printers.cache";
}

namespace {

// mkdir -p for the directories above path; new ones are private (0700).
bool MakeParentDirectories(const std::string& path, std::string* error) {
  // The search starts at 1 to step over a leading slash. For "/a/b/c.cache" it makes "/a" and
  // "/a/b"; the last part is the file and is left alone.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string directory = path.substr(0, slash);
    // EEXIST does not prove a directory: with a plain file in the way, the next mkdir or the open
    // in PrepareCacheFile fails instead.
    if (mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *error = "cannot create directory " + directory + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PrepareCacheFile(std::string_view command, const Args& args,
                                            bool needed, int* exitCode) {
  // Empty and nullopt differ here: an empty string lets the command go on without a cache file,
  // nullopt stops it.
  auto unusable = [&](const std::string& why) -> std::optional<std::string> {
    if (!needed) {
      Warn(command, why + "; searching without recording the printers found");
      return std::string();
    }
    *exitCode = Fail(command, kExitLocalIo, why);
    return std::nullopt;
  };
  if (args.Has("no-cache")) return std::string();
  std::string path = args.Value("cache").value_or(DefaultCachePath());
  if (path.empty()) {
    *exitCode = Fail(command, kExitLocalIo,
                     "no cache file: neither XDG_CACHE_HOME nor a home directory is known "
                     "(use --cache PATH or --no-cache)");
    return std::nullopt;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return unusable("cache file " + path + " is a directory");
    return path;
  }
  std::string error;
  if (!MakeParentDirectories(path, &error)) return unusable(error);
  // With O_EXCL this can only create. If another process makes the file between stat and open, the
  // call gives EEXIST, which counts as success and leaves that file's contents alone.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 && errno != EEXIST) {
    return unusable("cannot create cache file " + path + ": " + std::strerror(errno));
  }
  if (fd >= 0) close(fd);
  return path;
}

std::string NoAnswerText(std::string_view host, uint32_t timeoutMs) {
  return "printer " + std::string(host) + " does not answer (no reply within " +
         std::to_string(timeoutMs) + " ms)";
}

bool WriteOut(std::string_view command, std::string_view text) {
  // The flush belongs to the test, since a short text can sit in the buffer and fail only when it
  // is written out.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    Fail(command, kExitLocalIo, std::string("cannot write the output: ") + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace wplx::cli
