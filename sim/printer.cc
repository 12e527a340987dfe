/*
 * Runs the simulated printer's server thread and gives the caller control over its answers and a
 * view of what it recorded. Start launches State::Serve and waits for its report; Stop signals the
 * thread and joins it. Scripts made through CommandScript land in per-command queues and
 * fallbacks, from which TakeAction picks. Sink accounts for print data and moves the end of
 * printing that StatusNow turns into a status text. The setters and getters share this state under
 * one mutex, and the waiting calls sleep on its condition variable.
 */
#include "sim/printer.h"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/state.h"

namespace sim {
namespace {

// Reads errno at the time of the call, so it belongs directly after the failing system call.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

const char* TransportName(Transport transport) {
  return transport == Transport::Udp ? "udp" : "tcp";
}

// Replaces the first CMD field or adds one: "MFG:A;MDL:B;CLS:C;" with the set "X" becomes
// "MFG:A;MDL:B;CMD:X;CLS:C;".
std::string WithCommandSet(std::string_view deviceId, std::string_view commandSet) {
  std::string out(deviceId);
  std::string field = "CMD:" + std::string(commandSet) + ";";
  size_t at = out.find("CMD:");
  if (at == std::string::npos) {
    // After the make and model, where a device ID usually names it.
    size_t model = out.find("MDL:");
    size_t end = model == std::string::npos ? std::string::npos : out.find(';', model);
    // Without a model field, or without a semicolon closing it, the new field goes at the very
    // end.
    size_t insert = end == std::string::npos ? out.size() : end + 1;
    out.insert(insert, field);
    return out;
  }
  size_t end = out.find(';', at);
  // The count takes in the old field's semicolon, since field brings its own: in "MFG:A;CMD:old;"
  // it is 13 + 1 - 6 = 8. An unterminated field is replaced up to the end of the string.
  out.replace(at, end == std::string::npos ? std::string::npos : end + 1 - at, field);
  return out;
}

Printer::State::State(Config c) : config(std::move(c)) {
  // Applied once, at construction; a text given to SetDeviceId later is used as it stands.
  if (!config.commandSet.empty()) deviceId = WithCommandSet(deviceId, config.commandSet);
}

// Takes no lock, so the caller must hold the mutex, as CurrentStatusText does.
std::string Printer::State::StatusNow(Clock::time_point now) const {
  switch (statusMode) {
    case StatusMode::Fixed:
      return statusText;
    case StatusMode::Script: {
      if (statusScript.empty()) return statusText;
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - scriptStart).count();
      for (const StatusStep& step : statusScript) {
        // Elapsed time is reduced by the steps already passed. With steps of 100 and 200 ms, 250
        // ms leaves 150 in the second step, which is shown. A duration of 0 holds its step for
        // good.
        if (step.durationMs == 0 || elapsed < static_cast<int64_t>(step.durationMs)) return step.text;
        elapsed -= step.durationMs;
      }
      // When the script has run out, its last text stays.
      return statusScript.back().text;
    }
    case StatusMode::Realistic:
      // Until data has arrived printEnd belongs to no job, so it must not be consulted.
      if (!hasPrinted) return realistic.ready;
      if (now < printEnd) return realistic.printing;
      if (now < printEnd + std::chrono::milliseconds(realistic.doneHoldMs)) return realistic.done;
      return realistic.ready;
  }
  return statusText;
}

// Works on shared state without locking, so the caller must hold the mutex. The byte total grows
// whatever the sink kind, and before the file is written.
void Printer::State::Sink(const uint8_t* data, size_t size, Clock::time_point now) {
  printed += size;
  if (config.sink == SinkKind::Memory) printData.insert(printData.end(), data, data + size);
  if (config.sink == SinkKind::File && sinkFile.Valid()) {
    size_t done = 0;
    while (done < size) {
      // A write may take part of the data, so the loop goes on from done. An interrupted write is
      // repeated; another error, or zero bytes written, ends the loop.
      ssize_t n = ::write(sinkFile.Get(), data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // An empty write neither starts a job nor extends one.
  if (size == 0) return;
  // The lower bound of 1 keeps a rate of 0 from dividing by zero.
  uint64_t rate = std::max<uint32_t>(realistic.bytesPerSecond, 1);
  // The product is formed in 64 bits, as 5,000,000 bytes times 1000 would overflow 32. Fractions
  // of a millisecond are dropped.
  auto cost = std::chrono::milliseconds(static_cast<uint64_t>(size) * 1000 / rate);
  // At 1000 bytes per second and a 500 ms minimum, 100 bytes set the end 500 ms ahead; 200 more
  // bytes before then move it to 700 ms after the start.
  if (hasPrinted && now < printEnd) {
    // More data of the job in print: it prints that much longer.
    printEnd += cost;
  } else {
    // A job starts printing: the minimum print time counts once per job.
    printEnd = now + std::max(cost, std::chrono::milliseconds(realistic.minPrintMs));
  }
  hasPrinted = true;
}

// Queued actions are used up in order before the fallback, which is copied and so serves again.
// With neither present, the caller's action stays as it was. Takes no lock although CommandScript
// changes the same containers, so the caller must hold the mutex.
void Printer::State::TakeAction(Command command, Action* action) {
  auto index = static_cast<size_t>(command);
  if (!queued[index].empty()) {
    *action = std::move(queued[index].front());
    queued[index].pop_front();
  } else if (always[index]) {
    *action = *always[index];
  }
}

Printer::Printer(Config config) : state_(std::make_unique<State>(std::move(config))) {}

// The thread works on State, so it has to be joined before State is destroyed; destroying a
// joinable std::thread would also end the program.
Printer::~Printer() { Stop(); }

// Blocks until the server thread has reported success or a reason for failure. The reason goes to
// why, which may be null. Can be called again after a failure or after Stop.
bool Printer::Start(std::string* why) {
  State& state = *state_;
  auto fail = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  if (state.running.load()) return fail("already running");
  if (state.config.address.empty()) return fail("no address");
  if (state.config.ports.size() > 4) return fail("more than four port entries");
  if (state.config.sink == SinkKind::File) {
    std::lock_guard lock(state.mutex);
    // O_APPEND keeps what an existing file holds and adds to it. The descriptor is set under the
    // mutex because it is part of the state that Sink uses.
    state.sinkFile.Reset(::open(state.config.sinkPath.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!state.sinkFile.Valid()) return fail(Errno(("open " + state.config.sinkPath).c_str()));
  }
  // Made before the thread starts, so Stop has a descriptor to write to.
  state.wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state.wake.Valid()) return fail(Errno("eventfd"));
  // Stop leaves this flag true, so it must be cleared before a new thread can read it.
  state.stopping.store(false);
  {
    std::lock_guard lock(state.mutex);
    state.started = Clock::now();
    // A script set before Start thus runs from the start, not from the time it was set.
    state.scriptStart = state.started;
  }
  // The thread's one-time report: an empty string means it is serving, other text says why not.
  // Serve has to fulfil the promise, since get() throws if it is dropped unset.
  std::promise<std::string> promise;
  std::future<std::string> opened = promise.get_future();
  state.thread = std::thread(&State::Serve, &state, std::move(promise));
  std::string reason = opened.get();
  if (!reason.empty()) {
    // Joining leaves the thread object free for another Start and makes a later Stop return at
    // once.
    state.thread.join();
    state.wake.Reset();
    return fail(reason);
  }
  state.running.store(true);
  return true;
}

// Does nothing when no thread was started or it has already been joined, so repeated calls and the
// destructor's call are harmless.
void Printer::Stop() {
  State& state = *state_;
  if (!state.thread.joinable()) return;
  // Set before the wake-up, so that a thread woken by the write finds it true.
  state.stopping.store(true);
  uint64_t one = 1;
  // An eventfd takes exactly an eight-byte integer, hence the uint64_t.
  [[maybe_unused]] ssize_t n = ::write(state.wake.Get(), &one, sizeof one);
  state.thread.join();
  // Closed after the join, when the thread can no longer be using the descriptor.
  state.wake.Reset();
  state.running.store(false);
}

bool Printer::Running() const { return state_->running.load(); }
const std::string& Printer::Address() const { return state_->config.address; }

// The returned object keeps a pointer to this printer, which must outlive it.
CommandScript Printer::On(Command command) { return CommandScript(this, command); }
CommandScript Printer::On(std::string_view commandName) {
  Command command = CommandFromName(commandName);
  // The name "Unknown" is refused too, as it has no row in the table.
  if (command == Command::Unknown) {
    throw std::invalid_argument("no such command: " + std::string(commandName));
  }
  return CommandScript(this, command);
}
// Does not throw: an unrecognized code scripts the Unknown slot.
CommandScript Printer::OnCode(uint16_t code) { return CommandScript(this, CommandFromCode(code)); }

void Printer::ClearScripts() {
  std::lock_guard lock(state_->mutex);
  for (auto& queue : state_->queued) queue.clear();
  for (auto& always : state_->always) always.reset();
}

// Appends behind actions already queued, so Once(a).Times(2, b).Always(c) plays a, b, b and then c
// from there on.
CommandScript& CommandScript::Once(Action action) {
  std::lock_guard lock(printer_->state_->mutex);
  printer_->state_->queued[static_cast<size_t>(command_)].push_back(std::move(action));
  return *this;
}

CommandScript& CommandScript::Times(int count, const Action& action) {
  std::lock_guard lock(printer_->state_->mutex);
  // A count of zero or less queues nothing.
  for (int i = 0; i < count; ++i) {
    printer_->state_->queued[static_cast<size_t>(command_)].push_back(action);
  }
  return *this;
}

// Replaces an earlier fallback and leaves queued actions to be played first.
CommandScript& CommandScript::Always(Action action) {
  std::lock_guard lock(printer_->state_->mutex);
  printer_->state_->always[static_cast<size_t>(command_)] = std::move(action);
  return *this;
}

CommandScript& CommandScript::Clear() {
  std::lock_guard lock(printer_->state_->mutex);
  printer_->state_->queued[static_cast<size_t>(command_)].clear();
  printer_->state_->always[static_cast<size_t>(command_)].reset();
  return *this;
}

// The text also serves as the answer of an empty status script.
void Printer::SetStatusText(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->statusMode = StatusMode::Fixed;
  state_->statusText = std::move(text);
}

void Printer::SetStatusScript(std::vector<StatusStep> steps) {
  std::lock_guard lock(state_->mutex);
  state_->statusMode = StatusMode::Script;
  state_->statusScript = std::move(steps);
  // Restarts the script's clock, so the first step begins now.
  state_->scriptStart = Clock::now();
}

void Printer::SetRealistic(RealisticStatus realistic) {
  std::lock_guard lock(state_->mutex);
  state_->statusMode = StatusMode::Realistic;
  state_->realistic = std::move(realistic);
  // Makes StatusNow ignore an old printEnd: the status is ready until new data arrives.
  state_->hasPrinted = false;
}

void Printer::SetDeviceId(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->deviceId = std::move(text);
}

void Printer::SetVersion(std::array<uint8_t, 4> version) {
  std::lock_guard lock(state_->mutex);
  state_->version = version;
}

void Printer::SetMac(std::array<uint8_t, 6> mac) {
  std::lock_guard lock(state_->mutex);
  state_->mac = mac;
}

void Printer::SetReportedAddress(std::string address) {
  std::lock_guard lock(state_->mutex);
  state_->reportedAddress = std::move(address);
}

void Printer::SetSessionValue(uint16_t value) {
  std::lock_guard lock(state_->mutex);
  state_->sessionValue = value;
}

std::string Printer::CurrentStatusText() const {
  std::lock_guard lock(state_->mutex);
  return state_->StatusNow(Clock::now());
}

// Returns a copy made under the lock, so the caller can walk it while the server thread records
// more.
std::vector<Request> Printer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> Printer::Requests(Command command) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const Request& request : state_->requests) {
    if (request.command == command) out.push_back(request);
  }
  return out;
}

uint32_t Printer::NowMs() const {
  std::lock_guard lock(state_->mutex);
  // Counts from the latest Start; the 32-bit value wraps after about 49.7 days.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Clock::now() - state_->started)
                                   .count());
}

size_t Printer::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requestCount;
}

size_t Printer::RequestCount(Command command) const {
  std::lock_guard lock(state_->mutex);
  return state_->commandCounts[static_cast<size_t>(command)];
}

// Clears the list together with its counters, so that later waits count from zero. Printed bytes
// and session counts are kept.
void Printer::ClearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
  state_->requestCount = 0;
  state_->commandCounts.fill(0);
  state_->malformed = 0;
}

// Compares the total since the last ClearRequests, not new arrivals: with 3 recorded, waiting for
// one more takes a count of 4. Returns at once if the total is already reached, and false if the
// time runs out first.
bool Printer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->requestCount >= count; });
}

bool Printer::WaitForRequests(Command command, size_t count, int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return state_->commandCounts[static_cast<size_t>(command)] >= count;
  });
}

size_t Printer::MalformedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->malformed;
}

// Sink fills this for SinkKind::Memory alone; PrintedBytes counts for the other kinds as well.
Bytes Printer::PrintData() const {
  std::lock_guard lock(state_->mutex);
  return state_->printData;
}

uint64_t Printer::PrintedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->printed;
}

// The total is not reset by ClearRequests, so a second job has to be waited for with the sum of
// both.
bool Printer::WaitForPrintedBytes(uint64_t count, int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->printed >= count; });
}

std::optional<SessionTexts> Printer::LastSessionStart() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastStart;
}

int Printer::SessionsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionsStarted;
}

int Printer::SessionsEnded() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionsEnded;
}

// Locks for this one value; a following CurrentSession call is a separate snapshot, and the server
// thread may have changed the session in between.
bool Printer::SessionActive() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionActive;
}

uint16_t Printer::CurrentSession() const {
  std::lock_guard lock(state_->mutex);
  return state_->currentSession;
}

uint32_t Printer::CurrentJobId() const {
  std::lock_guard lock(state_->mutex);
  // Returned whether or not a session is active.
  return state_->lastJobId;
}

uint32_t Printer::TimeoutValue() const {
  std::lock_guard lock(state_->mutex);
  return state_->timeoutValue;
}

int Printer::SoftResets() const {
  std::lock_guard lock(state_->mutex);
  return state_->softResets;
}

int Printer::BusyAnswers() const {
  std::lock_guard lock(state_->mutex);
  return state_->busyAnswers;
}

int Printer::RefusedWrites() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusedWrites;
}

int Printer::ConnectionsAccepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

// The value can be out of date once the lock is released, so a caller expecting a certain count
// should poll.
int Printer::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->openConnections;
}

}  // namespace sim
