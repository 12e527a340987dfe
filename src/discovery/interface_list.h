// The host's IPv4 interface list as the interface-list request gives it,
// and the per-entry requests that the searches make on it.
#ifndef WPLXNET_DISCOVERY_INTERFACE_LIST_H_
#define WPLXNET_DISCOVERY_INTERFACE_LIST_H_

#include <net/if.h>

#include <cstdint>

#include "support/descriptor.h"

namespace wplx {

// Room for kListRoom entries of the platform's own entry size (40 bytes on
// 64-bit Linux, so a fixed 512 bytes would hold only 12).
constexpr int kListRoom = 16;

struct InterfaceList {
  ifreq entries[kListRoom];
  int count = 0;  // entries the request returned; 0 when it failed
};

// An IPv4 datagram socket for the interface requests; closed when dropped.
Descriptor OpenRequestSocket();

// Fills list; count stays 0 when the request fails.
void ReadInterfaceList(int requestSocket, InterfaceList* list);

// Up, not a loopback, and able to broadcast or point-to-point. An entry
// whose flags cannot be read is not usable.
bool IsUsableInterface(int requestSocket, const ifreq& entry);

// Flags of the entry, or false when they cannot be read.
bool ReadInterfaceFlags(int requestSocket, const ifreq& entry, short* flags);

// One IPv4 address request (SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFBRDADDR),
// in host byte order; false when the request fails.
bool ReadInterfaceAddress(int requestSocket, const ifreq& entry,
                          unsigned long request, uint32_t* address);

}  // namespace wplx

#endif  // WPLXNET_DISCOVERY_INTERFACE_LIST_H_
