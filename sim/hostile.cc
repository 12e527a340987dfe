/*
 * Each builder returns a function that turns one finished reply into a list of emissions: bytes
 * with a delay, some under a foreign sender address, or the end of the stream. Settings are
 * captured by value, so the function outlives the builder call and carries nothing over from one
 * reply to the next.
 */
#include "sim/hostile.h"

#include <algorithm>

namespace sim::hostile {
namespace {

Emission Data(Bytes bytes, uint32_t afterMs, std::string from = "") {
  Emission emission;
  emission.bytes = std::move(bytes);
  emission.afterMs = afterMs;
  emission.fromAddress = std::move(from);
  return emission;
}

}  // namespace

Shaper Trickle(uint32_t intervalMs) {
  return [intervalMs](const Bytes& reply, Transport) {
    std::vector<Emission> out;
    for (size_t i = 0; i < reply.size(); ++i) {
      // The delay counts from a common start, not from the byte before: with an interval of 5,
      // byte 3 gets 15.
      out.push_back(Data(Bytes{reply[i]}, static_cast<uint32_t>(i) * intervalMs));
    }
    return out;
  };
}

Shaper Flood(int before, int after, std::vector<std::string> foreignAddresses, int perMs) {
  return [=](const Bytes& reply, Transport transport) {
    std::vector<Emission> out;
    // The spoilt copy below writes to byte 0, so an empty reply has to stop here.
    if (reply.empty()) return out;
    if (transport == Transport::Tcp) {
      out.push_back(Data(reply, 0));
      return out;
    }
    const int rate = std::max(perMs, 1);
    int sent = 0;
    // `sent` runs on across both calls, so the junk behind the reply continues the cycle and the
    // timing: at 20 per millisecond, datagrams 0 to 19 get delay 0 and 20 to 39 get 1.
    auto junk = [&](int n) {
      for (int i = 0; i < n; ++i, ++sent) {
        uint32_t at = static_cast<uint32_t>(sent / rate);
        size_t kinds = 2 + foreignAddresses.size();
        size_t kind = static_cast<size_t>(sent) % kinds;
        if (kind == 0) {
          Bytes spoilt = reply;
          spoilt[0] ^= 0x20;  // "qZNT"
          out.push_back(Data(std::move(spoilt), at));
        } else if (kind == 1) {
          // Grows by one per cycle: without foreign addresses, datagrams 1, 3 and 5 ask for 0, 1
          // and 2 bytes.
          size_t size = static_cast<size_t>(sent / kinds) % 16;
          out.push_back(Data(Bytes(reply.begin(), reply.begin() + std::min(size, reply.size())), at));
        } else {
          out.push_back(Data(reply, at, foreignAddresses[kind - 2]));
        }
      }
    };
    junk(before);
    out.push_back(Data(reply, static_cast<uint32_t>(sent / rate)));
    junk(after);
    return out;
  };
}

Shaper CutAfter(size_t bytes, bool reset) {
  return [=](const Bytes& reply, Transport) {
    std::vector<Emission> out;
    out.push_back(Data(Bytes(reply.begin(), reply.begin() + std::min(bytes, reply.size())), 0));
    Emission end;
    end.kind = reset ? Emission::Kind::ResetStream : Emission::Kind::CloseStream;
    out.push_back(end);
    return out;
  };
}

Shaper Announce(uint32_t announced, size_t sent) {
  return [=](const Bytes& reply, Transport) {
    std::vector<Emission> out;
    if (reply.size() < kHeaderSize) return out;
    Bytes packet(reply.begin(), reply.begin() + kHeaderSize);
    // Most significant byte first: 0x00010203 is stored as 00 01 02 03.
    for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<uint8_t>(announced >> (24 - 8 * i));
    Bytes payload(reply.begin() + kHeaderSize, reply.end());
    // Keeps the copy below in range: a 4-byte payload with sent 10 gains 6 zeros; with sent 2 it
    // stays whole and only 2 bytes are copied.
    payload.resize(std::max(payload.size(), sent), 0);
    packet.insert(packet.end(), payload.begin(), payload.begin() + sent);
    out.push_back(Data(std::move(packet), 0));
    return out;
  };
}

Shaper Twice() {
  return [](const Bytes& reply, Transport transport) {
    std::vector<Emission> out;
    if (reply.empty()) return out;
    if (transport == Transport::Tcp) {
      Bytes both = reply;
      both.insert(both.end(), reply.begin(), reply.end());
      out.push_back(Data(std::move(both), 0));
    } else {
      out.push_back(Data(reply, 0));
      out.push_back(Data(reply, 0));
    }
    return out;
  };
}

void OnEveryCommand(Printer& printer, const Action& action) {
  for (int i = 0; i < kCommandCount; ++i) {
    auto command = static_cast<Command>(i);
    if (command == Command::Unknown) continue;
    printer.On(command).Always(action);
  }
}

}  // namespace sim::hostile
