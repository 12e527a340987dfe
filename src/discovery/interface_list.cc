/*
 * Asks the kernel by ioctl for the host's interfaces, their flags and their addresses. One socket
 * from OpenRequestSocket serves all the requests, and an entry filled by ReadInterfaceList names
 * its interface in the later ones.
 */
#include "discovery/interface_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

namespace wplx {

Descriptor OpenRequestSocket() {
  return Descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void ReadInterfaceList(int requestSocket, InterfaceList* list) {
  std::memset(list->entries, 0, sizeof(list->entries));
  list->count = 0;
  ifconf request{};
  request.ifc_len = static_cast<int>(sizeof(list->entries));
  request.ifc_req = list->entries;
  if (::ioctl(requestSocket, SIOCGIFCONF, &request) != 0) return;
  if (request.ifc_len < 0) return;
  // The kernel sets ifc_len to the bytes it filled: at 40 bytes an entry, 120 means 3 interfaces.
  int count = request.ifc_len / static_cast<int>(sizeof(ifreq));
  list->count = count > kListRoom ? kListRoom : count;
}

bool ReadInterfaceFlags(int requestSocket, const ifreq& entry, short* flags) {
  // The kernel writes its answer over the request, in the union that also holds the address, so
  // the caller's entry is copied first.
  ifreq request = entry;
  if (::ioctl(requestSocket, SIOCGIFFLAGS, &request) != 0) return false;
  *flags = request.ifr_flags;
  return true;
}

bool IsUsableInterface(int requestSocket, const ifreq& entry) {
  short flags = 0;
  if (!ReadInterfaceFlags(requestSocket, entry, &flags)) return false;
  return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0 &&
         (flags & (IFF_BROADCAST | IFF_POINTOPOINT)) != 0;
}

bool ReadInterfaceAddress(int requestSocket, const ifreq& entry,
                          unsigned long request, uint32_t* address) {
  ifreq copy = entry;
  if (::ioctl(requestSocket, request, &copy) != 0) return false;
  sockaddr_in in{};
  std::memcpy(&in, &copy.ifr_addr, sizeof(in));
  *address = ntohl(in.sin_addr.s_addr);
  return true;
}

}  // namespace wplx
