// wplx-printer-sim: one or several simulated printers from the command
// line, for demos, tools and scripts. Prints "listening on ADDRESS:PORT"
// for every port once serving and runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/printer.h"

namespace {

const char kUsage[] =
    "usage: wplx-printer-sim [options] --address A [printer options] [--address B ...]\n"
    "\n"
    "Serves simulated printers on UDP and TCP port 8611 (and the other ports of\n"
    "each port table). Options given before the first --address apply to every\n"
    "printer; options after an --address apply to that printer.\n"
    "\n"
    "  --address A          serve a printer on IPv4 address A\n"
    "  --mac M              MAC address, e.g. 02-00-00-00-09-01\n"
    "  --model NAME         device ID of model NAME (MDL:NAME;DES:ACME NAME;)\n"
    "  --device-id TEXT     device ID text as given\n"
    "  --command-set LIST   printer languages of the device ID's CMD field,\n"
    "                       e.g. PDF,ACMEPX (default ACMEPL,IVEC2)\n"
    "  --ports LIST         port table, PORT:KIND[.KIND...] separated by commas,\n"
    "                       e.g. 8611:1,8612:2.3 (at most four entries)\n"
    "  --firmware-version A.B.C.D\n"
    "                       the four protocol version bytes (default 1.0.0.0)\n"
    "  --report-address A   address that GetNicInfo reports (default: --address)\n"
    "  --netns PATH         serve inside the network namespace at PATH; binds\n"
    "                       the any-address and answers broadcast searches\n"
    "  --bind-any           bind the any-address without entering a namespace\n"
    "  --broadcast B        also hear broadcasts to B on 8611 while bound to A\n"
    "                       (several printers in one namespace)\n"
    "  --session N          session value of reply headers during a session\n"
    "  --data FILE          append print data to FILE (default: discard it)\n"
    "  --print-rate BPS     bytes per second the status reports printing for\n"
    "                       (default 50000000)\n"
    "  --print-min-ms MS    shortest time a job reports printing (default 500)\n"
    "  --status TEXT        a fixed status record instead of ready/printing/done\n"
    "  --no-busy            take a session from any host while another's is open\n"
    "  -v, --verbose        one line per packet on stderr\n"
    "  -h, --help           this text\n"
    "  --version            the program's version\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when a printer cannot start,\n"
    "2 for a usage error.\n";

constexpr char kDefaultCommandSet[] = "ACMEPL,IVEC2";

// Accepts the whole text or nothing, and leaves *out alone on failure. Base 0 lets the prefix
// choose the base: "0x10" is 16 and "010" is 8. errno is cleared first because strtoul sets it on
// overflow but does not reset it on success.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

// Splits at commas, then each item at its colon and the kinds at dots: "8611:1,8612:2.3" gives
// port 8611 with kind 1 and port 8612 with kinds 2 and 3. On failure *out may hold the entries
// read so far, so the caller must not use it.
bool ParsePorts(const std::string& text, std::vector<sim::PortEntry>* out) {
  out->clear();
  size_t at = 0;
  // Uses <= so that an empty text or a trailing comma still yields one empty item, which then
  // fails for want of a colon.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    unsigned long port;
    if (!ParseNumber(item.substr(0, colon).c_str(), 9999, &port)) return false;
    sim::PortEntry entry;
    entry.port = static_cast<uint16_t>(port);
    std::string kinds = item.substr(colon + 1);
    size_t k = 0;
    size_t from = 0;
    while (from <= kinds.size()) {
      // The slot check comes before the parse and the store, so one kind too many is refused
      // instead of written past the array.
      size_t dot = kinds.find('.', from);
      unsigned long kind;
      if (k == entry.kinds.size() ||
          !ParseNumber(kinds.substr(from, dot == std::string::npos ? std::string::npos : dot - from).c_str(), 255, &kind)) {
        return false;
      }
      entry.kinds[k++] = static_cast<uint8_t>(kind);
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    out->push_back(entry);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out->empty() && out->size() <= 4;
}

bool ParseVersion(const std::string& text, std::array<uint8_t, 4>* out) {
  unsigned a, b, c, d;
  char extra;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  *out = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
          static_cast<uint8_t>(d)};
  return true;
}

// One line, as the other programs of the package say it.
int Usage(const std::string& problem) {
  // Returns the usage exit status, so that main can report and leave in one statement.
  std::fprintf(stderr, "wplx-printer-sim: %s (see: wplx-printer-sim --help)\n", problem.c_str());
  return 2;
}

std::string ModelDeviceId(const std::string& model) {
  return "MFG:ACME;MDL:" + model + ";CMD:" + kDefaultCommandSet + ";DES:ACME " + model + ";";
}

}  // namespace

// Works in three steps: read the options into one Config per --address, start a printer for each,
// then sleep until a signal and stop them. A usage error returns before any printer exists.
int main(int argc, char** argv) {
  sim::Config defaults;
  defaults.sink = sim::SinkKind::Discard;
  // Nothing here reads the recorded requests; a long-running printer would
  // otherwise keep all of them and every byte printed.
  defaults.keepRequests = false;
  defaults.statusMode = sim::StatusMode::Realistic;
  // Quick enough that an example job is done by the time it is sent.
  defaults.realistic.bytesPerSecond = 50000000;
  defaults.realistic.minPrintMs = 500;
  std::vector<sim::Config> configs;
  // Runs parallel to configs: entry i tells whether printer i got its own --mac. Whatever adds to
  // one vector must add to the other.
  std::vector<bool> macGiven;
  bool verbose = false;

  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      // A write error on buffered output may show up only at the flush, so its result decides the
      // exit status.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (flag == "--version") {
      std::array<uint8_t, 4> ignored;
      if (i + 1 < argc && ParseVersion(argv[i + 1], &ignored)) {
        return Usage("--version takes no value; the protocol version bytes are --firmware-version");
      }
      std::printf("wplx-printer-sim %s\n", WPLX_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (flag == "-v" || flag == "--verbose") {
      verbose = true;
      continue;
    }
    // Until the first --address this is the template, afterwards the latest printer. The reference
    // may dangle once --address grows the vector, so that branch goes through configs.back()
    // instead.
    sim::Config& config = configs.empty() ? defaults : configs.back();
    if (flag == "--bind-any") {
      config.bindAny = true;
      continue;
    }
    if (flag == "--no-busy") {
      config.busyForOtherHosts = false;
      continue;
    }
    static const char* const kValueOptions[] = {
        "--address", "--mac", "--model", "--device-id", "--command-set", "--ports",
        "--firmware-version", "--report-address", "--netns", "--broadcast", "--session",
        "--data", "--print-rate", "--print-min-ms", "--status"};
    // Looked up before the value is fetched, so a misspelt last option is reported as unknown and
    // not as lacking a value. A name added to the list also needs a branch below, or its value is
    // silently dropped.
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), flag) ==
        std::end(kValueOptions)) {
      return Usage("unknown option " + flag);
    }
    if (i + 1 >= argc) return Usage("missing value after " + flag);
    std::string value = argv[++i];
    unsigned long number;
    if (flag == "--address") {
      // Copies the template as it stands. Later options go to the copy, so printers do not inherit
      // from one another.
      configs.push_back(defaults);
      configs.back().address = value;
      macGiven.push_back(false);
    } else if (flag == "--mac") {
      uint8_t mac[6];
      if (!sim::ParseMac(value, mac)) return Usage("bad MAC address: " + value);
      std::copy(mac, mac + 6, config.mac.begin());
      // A --mac ahead of the first --address is not marked as given: it becomes the base from
      // which the printers' own addresses are counted up below.
      if (!configs.empty()) macGiven.back() = true;
    } else if (flag == "--model") {
      config.deviceId = ModelDeviceId(value);
    } else if (flag == "--device-id") {
      config.deviceId = value;
    } else if (flag == "--command-set") {
      // Colon and semicolon delimit the KEY:value; fields of a device ID, so the list itself
      // cannot contain them.
      if (value.empty() || value.find_first_of(";:\n") != std::string::npos) {
        return Usage("bad command set: " + value);
      }
      config.commandSet = value;
    } else if (flag == "--ports") {
      if (!ParsePorts(value, &config.ports)) return Usage("bad port table: " + value);
    } else if (flag == "--firmware-version") {
      if (!ParseVersion(value, &config.version)) return Usage("bad version: " + value);
    } else if (flag == "--report-address") {
      config.reportedAddress = value;
    } else if (flag == "--netns") {
      config.netnsPath = value;
    } else if (flag == "--broadcast") {
      config.broadcastAddress = value;
    } else if (flag == "--print-min-ms") {
      if (!ParseNumber(value.c_str(), UINT32_MAX, &number)) {
        return Usage("bad time: " + value);
      }
      config.realistic.minPrintMs = static_cast<uint32_t>(number);
    } else if (flag == "--session") {
      if (!ParseNumber(value.c_str(), 0xFFFF, &number) || number == 0) {
        return Usage("bad session value: " + value);
      }
      config.sessionValue = static_cast<uint16_t>(number);
    } else if (flag == "--data") {
      config.sink = sim::SinkKind::File;
      config.sinkPath = value;
    } else if (flag == "--print-rate") {
      if (!ParseNumber(value.c_str(), UINT32_MAX, &number) || number == 0) {
        return Usage("bad print rate: " + value);
      }
      config.realistic.bytesPerSecond = static_cast<uint32_t>(number);
    } else if (flag == "--status") {
      config.statusMode = sim::StatusMode::Fixed;
      config.statusText = value;
    }
  }
  if (configs.empty()) return Usage("no --address given");

  // Signals are taken by sigwait below; the printers' threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the first Start. A thread created earlier would leave these signals
  // unblocked, and SIGINT could then end the process without the Stop calls. A signal that arrives
  // during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared before the printers so that it is destroyed after them: their trace callbacks hold a
  // reference to it. The lock keeps lines from different threads whole.
  std::mutex traceMutex;
  std::vector<std::unique_ptr<sim::Printer>> printers;
  for (size_t i = 0; i < configs.size(); ++i) {
    sim::Config& config = configs[i];
    // Keeps printers without their own --mac apart: from a base ending in 01, the first three get
    // 01, 02 and 03. Only the last byte changes, and it wraps from FF to 00.
    if (!macGiven[i]) config.mac[5] = static_cast<uint8_t>(config.mac[5] + i);
    if (verbose) {
      config.trace = [&traceMutex](const std::string& line) {
        std::lock_guard lock(traceMutex);
        std::fprintf(stderr, "%s\n", line.c_str());
      };
    }
    auto printer = std::make_unique<sim::Printer>(config);
    std::string why;
    // One failure gives up the whole run. Nothing has been announced by then, because the
    // listening lines are printed after the last successful start.
    if (!printer->Start(&why)) {
      std::fprintf(stderr, "wplx-printer-sim: %s: %s\n", config.address.c_str(), why.c_str());
      return 1;
    }
    printers.push_back(std::move(printer));
  }
  // A separate pass, so that a script which sees the first line knows that all printers have
  // started, not just the one named.
  for (const sim::Config& config : configs) {
    std::vector<uint16_t> ports = {sim::kFirstPort};
    for (const sim::PortEntry& entry : config.ports) {
      // The first port is already in the list, hence the strict comparison. Table entries outside
      // the range are not announced, and a port listed twice is printed once.
      if (entry.port > sim::kFirstPort && entry.port <= sim::kLastPort &&
          std::find(ports.begin(), ports.end(), entry.port) == ports.end()) {
        ports.push_back(entry.port);
      }
    }
    for (uint16_t port : ports) {
      std::printf("listening on %s:%u%s\n", config.address.c_str(), port,
                  config.netnsPath.empty() ? "" : (" in " + config.netnsPath).c_str());
    }
  }
  // Output to a pipe is normally block buffered; without the flush a waiting script would not see
  // the lines while main sleeps in sigwait.
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  for (auto& printer : printers) printer->Stop();
  return 0;
}
