// The printer's answer to each command: one reply builder per command, and
// the decision around them (script, status word, session, recording).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/state.h"

namespace sim {
namespace {

// One request on its way to its reply, under the state's lock. A builder
// fills payload and applies the command's effects when effects is set.
struct Exchange {
  Printer::State& state;
  const Request& request;
  const Action& action;
  Clock::time_point now;
  uint16_t status = 0;
  bool effects = false;
  uint16_t session = 0;  // of the reply header
  Bytes& payload;  // a reused buffer, empty when the builder starts
};

using ReplyBuilder = void (*)(Exchange&);

void PortConfigReply(Exchange& x) {
  for (const PortEntry& entry : x.state.config.ports) {
    PutU16(&x.payload, ToBcd(entry.port));
    x.payload.insert(x.payload.end(), entry.kinds.begin(), entry.kinds.end());
  }
}

void VersionReply(Exchange& x) { x.payload.assign(x.state.version.begin(), x.state.version.end()); }

void Put16At(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void Put32At(uint8_t* at, uint32_t value) {
  Put16At(at, static_cast<uint16_t>(value >> 16));
  Put16At(at + 2, static_cast<uint16_t>(value));
}

// The discovery answer: asked of every printer on every search, so it is
// written in place, and the reported address parsed only when it changes.
void NicInfoReply(Exchange& x) {
  Printer::State& state = x.state;
  const std::string& text =
      state.reportedAddress.empty() ? state.config.address : state.reportedAddress;
  if (text != state.nicAddressText) {
    in_addr reported{};
    ::inet_pton(AF_INET, text.c_str(), &reported);
    std::memcpy(state.nicAddress.data(), &reported.s_addr, 4);
    state.nicAddressText = text;
  }
  x.payload.resize(16);
  uint8_t* at = x.payload.data();
  Put16At(at, state.config.nicField0);
  Put16At(at + 2, state.config.nicField1);
  at[4] = 6;
  at[5] = 4;
  std::copy(state.mac.begin(), state.mac.end(), at + 6);
  std::copy(state.nicAddress.begin(), state.nicAddress.end(), at + 12);
}

// The two length bytes and the text, as LengthPrefixed, into the buffer.
void PutLengthPrefixed(Bytes* out, std::string_view text) {
  PutU16(out, static_cast<uint16_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

SessionTexts ReadSessionTexts(const Bytes& in) {
  Bytes fields = in;
  fields.resize(std::max<size_t>(fields.size(), 392), 0);
  SessionTexts texts;
  texts.startCount = GetU32(fields.data());
  texts.jobId = GetU32(fields.data() + 4);
  texts.field1.assign(fields.begin() + 8, fields.begin() + 72);
  texts.field2.assign(fields.begin() + 72, fields.begin() + 136);
  texts.field3.assign(fields.begin() + 136, fields.begin() + 392);
  texts.text2 = Utf16BeFieldToUtf8(texts.field1.data(), texts.field1.size());
  texts.text1 = Utf16BeFieldToUtf8(texts.field2.data(), texts.field2.size());
  texts.text3 = Utf16BeFieldToUtf8(texts.field3.data(), texts.field3.size());
  return texts;
}

void SessionStartReply(Exchange& x) {
  Printer::State& state = x.state;
  state.lastStart = ReadSessionTexts(x.request.payload);
  if (x.status == kBusyStatus && !x.action.status) {
    // Busy: no job number handed out, no session started.
    PutU32(&x.payload, 0);
    ++state.busyAnswers;
    return;
  }
  PutU32(&x.payload, state.nextJobId);
  if (!x.effects) return;
  state.lastJobId = state.nextJobId;
  state.nextJobId += state.config.jobIdStep;
  state.sessionActive = true;
  state.currentSession = state.sessionValue;
  ++state.sessionSerial;
  state.sessionHost = x.request.sender;
  state.sessionSeen = x.now;
  x.session = state.currentSession;
  ++state.sessionsStarted;
}

void SessionEndReply(Exchange& x) {
  if (!x.effects) return;
  x.state.sessionActive = false;
  x.state.currentSession = 0;
  ++x.state.sessionsEnded;
}

void SessionInfoReply(Exchange& x) {
  const Printer::State& state = x.state;
  x.payload.assign(388, 0);
  if (!state.sessionActive || !state.lastStart) return;
  // First number: the job's number (low half); second: 1 while a session
  // runs.
  x.payload[0] = static_cast<uint8_t>(state.lastJobId >> 8);
  x.payload[1] = static_cast<uint8_t>(state.lastJobId);
  x.payload[3] = 1;
  const SessionTexts& texts = *state.lastStart;
  std::copy(texts.field1.begin(), texts.field1.end(), x.payload.begin() + 4);
  std::copy(texts.field2.begin(), texts.field2.end(), x.payload.begin() + 68);
  std::copy(texts.field3.begin(), texts.field3.end(), x.payload.begin() + 132);
}

void GetTimeoutReply(Exchange& x) { PutU32(&x.payload, x.state.timeoutValue); }

void SetTimeoutReply(Exchange& x) {
  if (x.effects && x.request.payload.size() >= 4) {
    x.state.timeoutValue = GetU32(x.request.payload.data());
  }
}

void DataReadReply(Exchange& x) {
  const Printer::State& state = x.state;
  bool busy = state.config.busyForOtherHosts && state.BusyFor(x.request.sender, x.now);
  PutLengthPrefixed(&x.payload, busy ? state.config.busyStatus : state.StatusNow(x.now));
}

void DataWriteReply(Exchange& x) {
  const Bytes& in = x.request.payload;
  auto taken = static_cast<uint32_t>(
      std::min<uint64_t>(in.size(), x.action.acceptOnly.value_or(UINT32_MAX)));
  if (x.status == kSessionMismatchStatus) taken = 0;
  PutU32(&x.payload, taken);
  if (x.effects) x.state.Sink(in.data(), taken, x.now);
}

void DeviceIdReply(Exchange& x) { PutLengthPrefixed(&x.payload, x.state.deviceId); }

void SoftResetReply(Exchange& x) {
  if (!x.effects) return;
  ++x.state.softResets;
  x.state.hasPrinted = false;
}

void NoPayload(Exchange&) {}

// In the order of Command.
constexpr ReplyBuilder kReplyBuilders[] = {
    PortConfigReply,  VersionReply,    NicInfoReply,    SessionStartReply, SessionEndReply,
    SessionInfoReply, GetTimeoutReply, SetTimeoutReply, DataReadReply,     DataWriteReply,
    DeviceIdReply,    SoftResetReply,  NoPayload,
};
static_assert(std::size(kReplyBuilders) == kCommandCount);

// The status word before the script has its say.
uint16_t DefaultStatus(const Printer::State& state, const Request& request,
                       uint64_t streamSession, Clock::time_point now) {
  const Config& config = state.config;
  if (request.command == Command::Unknown) return kUnknownCommandStatus;
  if (config.rejectForeignSession && request.header.session != 0 &&
      request.header.session != state.currentSession) {
    return kSessionMismatchStatus;
  }
  // Data on a stream of a session that has ended (or been replaced) is not
  // part of any job the printer runs now.
  if (config.refuseStaleStreams && request.command == Command::DataWrite && streamSession != 0 &&
      (!state.sessionActive || streamSession != state.sessionSerial)) {
    return kSessionMismatchStatus;
  }
  if (request.command == Command::SessionStart && config.busyForOtherHosts &&
      state.BusyFor(request.sender, now)) {
    return kBusyStatus;
  }
  return 0;
}

// The reply packet into out, written in place (as Packet would encode it).
void EncodeReply(const Request& request, const Action& action, uint16_t status, uint16_t session,
                 const Bytes& payload, Bytes* out) {
  out->resize(kHeaderSize + payload.size());
  uint8_t* at = out->data();
  std::memcpy(at, action.badMagic ? "QZNX" : "QZNT", 4);
  Put16At(at + 4, action.code.value_or(static_cast<uint16_t>(request.header.code | kReplyBit)));
  Put16At(at + 6, status);
  Put16At(at + 8, action.sequence.value_or(request.header.sequence));
  Put16At(at + 10, session);
  Put32At(at + 12, action.announcedLength.value_or(static_cast<uint32_t>(payload.size())));
  std::copy(payload.begin(), payload.end(), at + kHeaderSize);
  if (action.truncateTo && *action.truncateTo < out->size()) out->resize(*action.truncateTo);
}

// Returns the payload of the record that request replaces, if any.
Bytes Record(Printer::State& state, Request&& request) {
  ++state.requestCount;
  ++state.commandCounts[static_cast<size_t>(request.command)];
  Bytes replaced;
  if (!state.config.keepRequests) {
    if (!state.requests.empty()) replaced = std::move(state.requests.back().payload);
    state.requests.clear();
  }
  state.requests.push_back(std::move(request));
  state.changed.notify_all();
  return replaced;
}

}  // namespace

bool Printer::State::BusyFor(const std::string& host, Clock::time_point now) const {
  if (!sessionActive || host == sessionHost) return false;
  // A host that went away without ending its session holds the printer
  // only as long as the printer's own timeout (seconds).
  return now - sessionSeen < std::chrono::seconds(std::max<uint32_t>(timeoutValue, 1));
}

Decision Decide(Printer::State& state, Request&& request, uint64_t streamSession,
                ReplyBuffers* buffers) {
  Clock::time_point now = Clock::now();
  std::lock_guard lock(state.mutex);
  request.atMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count());
  if (state.sessionActive && request.sender == state.sessionHost) state.sessionSeen = now;
  Decision decision;
  decision.now = now;
  state.TakeAction(request.command, &decision.action);
  const Action& action = decision.action;

  buffers->payload.clear();
  Exchange x{state, request, action, now, 0, false, 0, buffers->payload};
  x.status = action.status.value_or(DefaultStatus(state, request, streamSession, now));
  if (x.status == kSessionMismatchStatus && request.command == Command::DataWrite &&
      streamSession != 0 && !action.status) {
    ++state.refusedWrites;
  }
  x.effects = action.effects.value_or((x.status & kReplyBit) == 0);
  x.session = state.currentSession;
  kReplyBuilders[static_cast<size_t>(request.command)](x);
  if (action.session) x.session = *action.session;
  if (action.payload) x.payload = *action.payload;

  // A reply is never answered: two printers would otherwise keep
  // answering each other.
  bool answer = !action.noReply && (request.header.code & kReplyBit) == 0;
  if (request.broadcast) {
    answer = answer && request.command == Command::GetNicInfo && state.config.answerBroadcast;
  }
  decision.packet = std::move(buffers->packet);
  if (answer) EncodeReply(request, action, x.status, x.session, x.payload, &decision.packet);
  decision.reply = answer;
  decision.transport = request.transport;
  decision.broadcast = request.broadcast;
  decision.recycled = Record(state, std::move(request));
  return decision;
}

}  // namespace sim
