// wplx: find network printers, ask them who they are and where their job
// stands, and print on them, through libwplxnet.
#include <cstdio>
#include <span>
#include <string_view>

#include "commands.h"
#include "common.h"
#include "interrupt.h"

namespace {

using wplx::cli::kExitOk;
using wplx::cli::kExitUsage;

// Picks the command named by the first word and hands it the words behind that name; what the
// command returns becomes the exit code of the program. Before that, main installs the signal
// handlers, takes leading -v words off and answers requests for help or the version itself. One
// table feeds both the dispatch and the command list in the help, so a new row shows up in both.
struct CommandEntry {
  const char* name;
  int (*run)(std::span<char* const> words);
  const char* summary;
};

constexpr CommandEntry kCommands[] = {
    {"search", wplx::cli::RunSearchCommand, "find the printers on the local networks"},
    {"lookup", wplx::cli::RunLookupCommand, "print the current IPv4 address of a MAC address"},
    {"info", wplx::cli::RunInfoCommand, "show who a printer is"},
    {"status", wplx::cli::RunStatusCommand, "show the job status of a printer"},
    {"print", wplx::cli::RunPrintCommand, "print a file (or standard input)"},
    {"reset", wplx::cli::RunResetCommand, "ask a printer for a soft reset"},
};

// Goes to stdout when the user asks for help and to stderr when the command is missing, so that a
// pipe never takes help for output.
void PrintHelp(FILE* out) {
  std::fputs(
      "Usage: wplx COMMAND [OPTIONS] [ARGUMENTS]\n"
      "       wplx COMMAND --help\n"
      "       wplx --version\n"
      "       wplx -v COMMAND ...     (trace every library call on stderr)\n"
      "\n"
      "Finds network printers on the local IPv4 networks and talks to them.\n"
      "\n"
      "Commands:\n",
      out);
  for (const CommandEntry& command : kCommands) {
    std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
  }
  std::fputs(
      "\n"
      "Exit codes:\n"
      "  0  success\n"
      "  1  usage error (unknown command or option, bad value)\n"
      "  2  printer not reachable (no answer in time) or not found\n"
      "  3  printer answered but refused or failed the request\n"
      "  4  interrupted (Ctrl-C, SIGTERM or SIGHUP); work in progress was ended\n"
      "  5  local failure (a file, directory or the output)\n"
      "\n"
      "Progress shows on stderr when it is a terminal. See wplx(1).\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that an early signal is not lost: the flag stays set, and WatchLinkForSignals
  // applies it to a link that is registered later.
  wplx::cli::InstallInterruptHandlers();
  // With argc 0 the subtraction would give -1 and turn into a huge size, hence the test. "wplx
  // info HOST" has argc 3 and gives two words.
  std::span<char* const> words(argv + 1, argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  if (words.empty()) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  // -v before the command is the same as -v after it.
  while (!words.empty() && (std::string_view(words[0]) == "-v" ||
                            std::string_view(words[0]) == "--verbose")) {
    wplx::cli::EnableTrace();
    words = words.subspan(1);
  }
  // Reached with no words left after "wplx -v" alone.
  if (words.empty()) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  std::string_view first = words[0];
  if (first == "--help" || first == "-h" || first == "help") {
    PrintHelp(stdout);
    // The help may still sit in the stdio buffer; flushing it here lets a failed write show in the
    // exit code.
    return std::fflush(stdout) == 0 ? kExitOk : wplx::cli::kExitLocalIo;
  }
  if (first == "--version" || first == "version") return wplx::cli::PrintVersion();
  for (const CommandEntry& command : kCommands) {
    if (first == command.name) return command.run(words.subspan(1));
  }
  // A string_view need not end in a null byte, so the length goes along as the precision, which
  // has to be an int.
  std::fprintf(stderr, "wplx: unknown command '%.*s' (see: wplx --help)\n",
               static_cast<int>(first.size()), first.data());
  return kExitUsage;
}
