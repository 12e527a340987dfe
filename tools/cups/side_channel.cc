#include "side_channel.h"

#include <sys/stat.h>

#include <algorithm>

#ifdef WPLX_HAVE_LIBCUPS
#include <cups/sidechannel.h>
#endif

namespace wplx::cups {

#ifdef WPLX_HAVE_LIBCUPS

bool HaveSideChannel() {
  // Run by hand, descriptor 4 may be anything: only a socket is CUPS's.
  struct stat info {};
  return fstat(CUPS_SC_FD, &info) == 0 && S_ISSOCK(info.st_mode);
}

int SideChannelFd() { return HaveSideChannel() ? CUPS_SC_FD : -1; }

namespace {

void Answer(cups_sc_command_t command, cups_sc_status_t status, const std::string& data) {
  // A device ID longer than a side channel message is cut, as CUPS's own
  // backends cut theirs.
  int length = static_cast<int>(std::min<size_t>(data.size(), 65535));
  cupsSideChannelWrite(command, status, data.data(), length, 1.0);
}

}  // namespace

SideChannelEvent ServeSideChannel(const SideChannelFacts& facts) {
  if (!HaveSideChannel()) return SideChannelEvent::None;
  for (;;) {
    cups_sc_command_t command = CUPS_SC_CMD_NONE;
    cups_sc_status_t status = CUPS_SC_STATUS_NONE;
    char data[2048];
    int length = sizeof(data);
    if (cupsSideChannelRead(&command, &status, data, &length, 0.0) != 0)
      return SideChannelEvent::None;
    switch (command) {
      case CUPS_SC_CMD_GET_DEVICE_ID:
        if (!facts.deviceIdKnown) return SideChannelEvent::DeviceIdWanted;
        AnswerDeviceId(facts.deviceId);
        break;
      case CUPS_SC_CMD_DRAIN_OUTPUT:
        // Every write has been taken by the printer when it returns.
        Answer(command, CUPS_SC_STATUS_OK, {});
        break;
      case CUPS_SC_CMD_GET_BIDI:
        Answer(command, CUPS_SC_STATUS_OK, std::string(1, char(CUPS_SC_BIDI_NOT_SUPPORTED)));
        break;
      case CUPS_SC_CMD_GET_CONNECTED:
        Answer(command, CUPS_SC_STATUS_OK,
               std::string(1, char(facts.connected ? CUPS_SC_CONNECTED : CUPS_SC_NOT_CONNECTED)));
        break;
      case CUPS_SC_CMD_GET_STATE:
        Answer(command, CUPS_SC_STATUS_OK,
               std::string(1, char(facts.connected ? CUPS_SC_STATE_ONLINE : CUPS_SC_STATE_OFFLINE)));
        break;
      default:
        Answer(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, {});
        break;
    }
  }
}

void AnswerDeviceId(const std::string& deviceId) {
  if (!HaveSideChannel()) return;
  if (deviceId.empty())
    Answer(CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_NO_RESPONSE, {});
  else
    Answer(CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_OK, deviceId);
}

#else  // built without libcups: no side channel

bool HaveSideChannel() { return false; }
int SideChannelFd() { return -1; }
SideChannelEvent ServeSideChannel(const SideChannelFacts&) { return SideChannelEvent::None; }
void AnswerDeviceId(const std::string&) {}

#endif

}  // namespace wplx::cups
