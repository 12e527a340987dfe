// What every wplx command shares: exit codes, error lines, the link a
// command runs on, opening a printer and telling why a call failed.
#ifndef WPLX_TOOLS_COMMON_H_
#define WPLX_TOOLS_COMMON_H_

#include <wplxnet.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "deadline.h"
#include "retry.h"

namespace wplx::cli {

// Exit codes, documented in `wplx --help` and wplx(1).
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,        // bad command line
  kExitUnreachable = 2,  // printer does not answer, or was not found
  kExitRefused = 3,      // printer answered but refused or failed the request
  kExitInterrupted = 4,  // stopped by Ctrl-C (SIGINT), SIGTERM or SIGHUP
  kExitLocalIo = 5,      // a local file, directory or output failed
};

// Prints "wplx: COMMAND: message" on stderr and gives code.
int Fail(std::string_view command, int code, std::string_view message);
// A usage error, with a pointer to the command's help.
int UsageError(std::string_view command, std::string_view message);
// The link could not be created (the library had no memory for it).
int NoLinkFailure(std::string_view command);
void Warn(std::string_view command, std::string_view message);

// Parses the words of one command; prints its help and returns kExitOk
// through *exitCode for --help, a usage error for bad words.
bool ParseCommandLine(std::string_view command, std::span<char* const> words,
                      std::span<const OptionSpec> specs, const char* help, Args* args,
                      int* exitCode);

// Options of every command that talks to one printer. timeoutMs is the
// time of the whole command; attempts the times a request that gets no
// answer is sent, each try waiting at most 1 s (less when less is left).
struct PrinterOptions {
  int32_t attempts = 8;
  uint32_t timeoutMs = 3000;
  int32_t portKind = XPRN_PORT_DEFAULT;
};
inline constexpr uint32_t kTryLimitMs = 1000;
wplx::tools::RetryBounds QueryBounds(const PrinterOptions& options);

// One query of a command: sent again while it gets no answer, within the
// command's deadline. Traced under name.
wplx::tools::RetryOutcome Ask(std::string_view name, PrinterLink* link,
                              const PrinterOptions& options,
                              const wplx::tools::Deadline& deadline,
                              const wplx::tools::Request& request);
inline constexpr OptionSpec kAttemptsOption{"attempts", true};
inline constexpr OptionSpec kTimeoutOption{"timeout", true};
inline constexpr OptionSpec kPortKindOption{"port-kind", true};
inline constexpr OptionSpec kHelpOption{"help", false, 'h'};
inline constexpr OptionSpec kJsonOption{"json", false, 'j'};
// Understood by every command, added by ParseCommandLine.
inline constexpr OptionSpec kVerboseOption{"verbose", false, 'v'};
inline constexpr OptionSpec kVersionOption{"version", false};
// "-v, --verbose ..." and "--version" lines of every command's help.
extern const char* const kCommonOptionsHelp;
// Prints "wplx VERSION"; the exit code.
int PrintVersion();
// Sends the library call trace of -v to stderr.
void EnableTrace();
// Reads --attempts, --timeout, --port-kind; false after a usage error.
bool ReadPrinterOptions(std::string_view command, const Args& args, PrinterOptions* options,
                        int* exitCode);
bool ReadMilliseconds(std::string_view command, const Args& args, std::string_view name,
                      uint32_t* value, int* exitCode);

// The interface level this tool declares: the caller's time limits rule
// the status waits and the scans.
inline constexpr int32_t kInterfaceLevel = 110;
bool DeclareInterfaceLevel(PrinterLink* link);

// One PrinterLink for the life of a command. Ctrl-C aborts it; the
// destructor closes and terminates it (a session must be ended before).
class Link {
 public:
  Link();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool ok() const { return link_ != nullptr; }
  PrinterLink* get() const { return link_; }

  // Opens on host (dotted IPv4) with options.portKind and declares the
  // interface level. On failure prints why and returns the exit code. The
  // command's deadline (options.timeoutMs) starts here.
  std::optional<int> Open(std::string_view command, const std::string& host,
                          const PrinterOptions& options);
  const wplx::tools::Deadline& deadline() const { return deadline_; }
  void Close();

 private:
  PrinterLink* link_ = nullptr;
  bool open_ = false;
  wplx::tools::Deadline deadline_ = wplx::tools::Deadline::Never();
};

// Dotted IPv4 text for a command-line host: dotted text as it is, a name
// through the resolver (IPv4 only). Empty when it cannot be resolved.
std::string ResolveHost(const std::string& host, std::string* error);

// The cache file: --cache PATH, --no-cache, or the default
// $XDG_CACHE_HOME/wplxnet/printers.cache (~/.cache/... without it). The
// file and its directories are created when missing; the library never
// creates it. nullopt after printing an error (*exitCode set); an empty
// string for --no-cache.
// With needed false (a network search, which only records what it finds),
// a path that cannot serve as the file is a warning and the search runs
// without one.
std::optional<std::string> PrepareCacheFile(std::string_view command, const Args& args,
                                            bool needed, int* exitCode);
std::string DefaultCachePath();

// "printer HOST does not answer (no reply within N ms)"
std::string NoAnswerText(std::string_view host, uint32_t timeoutMs);

// Writes all of text to stdout; false (and an error line) when it fails.
bool WriteOut(std::string_view command, std::string_view text);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_COMMON_H_
