// CUPS's side channel (backend(7), filter(7)): filters ask the backend for
// the printer's device ID and its state over a socket that cupsd hands the
// backend as file descriptor 4. Served without waiting, from the backend's
// own waits.
#ifndef WPLXNET_TOOLS_CUPS_SIDE_CHANNEL_H_
#define WPLXNET_TOOLS_CUPS_SIDE_CHANNEL_H_

#include <string>

namespace wplx::cups {

// What the backend knows when a request comes.
struct SideChannelFacts {
  bool deviceIdKnown = false;  // deviceId has been asked (it may be empty)
  std::string deviceId;
  bool connected = false;      // a session with the printer is running
};

enum class SideChannelEvent {
  None,            // nothing was waiting, or it has been answered
  DeviceIdWanted,  // a device ID request waits for AnswerDeviceId
};

// True when CUPS gave this backend a side channel (and the build speaks it).
bool HaveSideChannel();

// The descriptor to watch for requests, or -1.
int SideChannelFd();

// Reads and answers every request waiting now. A device ID request while
// facts.deviceIdKnown is false is left for AnswerDeviceId.
SideChannelEvent ServeSideChannel(const SideChannelFacts& facts);

// Answers the device ID request that ServeSideChannel left; an empty id
// tells the filter that the printer gave none.
void AnswerDeviceId(const std::string& deviceId);

}  // namespace wplx::cups

#endif  // WPLXNET_TOOLS_CUPS_SIDE_CHANNEL_H_
