// wplxnet-bench: the library against the plain-socket limit, every group in
// one run against the same simulated printers, as one table on stdout.
//
//   wplxnet-bench [--smoke] [--only GROUP]
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/cases.h"

namespace {

const char kUsage[] =
    "usage: wplxnet-bench [--smoke] [--only GROUP]\n"
    "  --smoke       one short iteration of every case (for CI)\n"
    "  --only GROUP  run the groups whose name contains GROUP:\n"
    "                round, data, waiting, cache, scan\n";

// run returns false when the group could not be carried out; a figure that misses its target is no
// failure and is recorded in the table's rows instead.
struct Group {
  const char* name;
  bool (*run)(const bench::Options&, bench::Table*);
};

// Groups run, and add their rows, in this order. --only matches a substring of these names:
// "cache" picks "address cache", while "wa" picks "waiting".
const Group kGroups[] = {
    {"round trip", bench::RunRoundTrip},
    {"data write", bench::RunDataWrite},
    {"waiting", bench::RunWaiting},
    {"address cache", bench::RunAddressCache},
    {"unicast scan", bench::RunUnicastScan},
};

// The affinity mask comes first because it respects limits such as taskset; the fallback counts
// the online cores whatever this process may use.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// mkdtemp writes the chosen name over the X's, so pattern has to be a writable string. An empty
// TMPDIR counts as unset, and "" reports failure; the caller removes the directory.
std::string ScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/wplxnet-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--smoke") {
      options.smoke = true;
    } else if (argument == "--only" && i + 1 < argc) {
      // Without a value after it, --only fails the test above and ends in the unknown argument
      // branch with status 2.
      options.only = argv[++i];
    } else if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "wplxnet-bench: unknown argument %s\n%s", argument.c_str(), kUsage);
      return 2;
    }
  }
  // A printer that closes a stream must not end the run.
  signal(SIGPIPE, SIG_IGN);
  // Made only after the arguments are parsed, so that --help or a wrong argument leaves no
  // directory behind.
  options.tempDir = ScratchDirectory();
  if (options.tempDir.empty()) {
    std::perror("wplxnet-bench: scratch directory");
    return 1;
  }

  bench::Table table;
  int failed = 0;
  for (const Group& group : kGroups) {
    if (!options.only.empty() && std::strstr(group.name, options.only.c_str()) == nullptr)
      continue;
    bench::Progress("== %s", group.name);
    // A failed group does not stop the later ones; it leaves a note in the table and sets the exit
    // status.
    if (!group.run(options, &table)) {
      bench::Progress("%s: FAILED", group.name);
      table.Note(std::string(group.name) + ": FAILED, see the messages above");
      ++failed;
    }
  }
  table.Note("end to end (scripts/bench_e2e.sh): wplx print of 1 GiB vs the plain C sender, "
             "target >= 0.9x; 20 MB over 50 ms +- 20 ms each way, target <= 10 s");
  // The error_code overload does not throw on a file system error, so a failed cleanup cannot cost
  // the run its table.
  std::error_code ignored;
  std::filesystem::remove_all(options.tempDir, ignored);

  std::printf("libwplxnet against plain sockets%s; %d usable cores\n\n",
              options.smoke ? " (smoke run: too short for figures)" : "", UsableCores());
  table.Print(stdout);
  if (table.Missed() != 0) std::printf("\n%d figure(s) missed their target\n", table.Missed());
  // Only failed groups make the status 1; missed targets are printed but leave it 0.
  return failed == 0 ? 0 : 1;
}
