// Builds IPv4 and IPv6 packets with a TCP or UDP header as a local program's
// socket would send them, for tests and benchmarks of the packet step.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velnor::test {

struct PacketFields {
  std::string source = "198.18.0.2";
  std::string destination = "198.51.100.7";
  uint16_t sourcePort = 40000;
  uint16_t destinationPort = 443;
  uint8_t protocol = 6;        // 6 TCP, 17 UDP
  uint8_t tcpFlags = 0x02;     // SYN
  size_t payload = 0;
  // IPv6 extension headers before the transport header: next-header codes
  // of the headers in order (0 hop-by-hop, 43 routing, 60 destination
  // options, 44 fragment), each 8 bytes long.
  std::vector<uint8_t> extensions;
};

inline void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// The transport header plus payload.
inline std::vector<uint8_t> transportBytes(const PacketFields& s) {
  const size_t header = s.protocol == 6 ? 20 : 8;
  std::vector<uint8_t> t(header + s.payload, 0xab);
  std::fill(t.begin(), t.begin() + header, 0);
  put16(t, 0, s.sourcePort);
  put16(t, 2, s.destinationPort);
  if (s.protocol == 6) {
    t[12] = 5 << 4;
    t[13] = s.tcpFlags;
  } else {
    put16(t, 4, static_cast<uint16_t>(t.size()));
  }
  return t;
}

inline std::vector<uint8_t> buildPacket(const PacketFields& s) {
  std::vector<uint8_t> transport = transportBytes(s);
  std::vector<uint8_t> p;
  if (s.source.find(':') == std::string::npos) {
    p.assign(20, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(20 + transport.size()));
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = s.protocol;
    inet_pton(AF_INET, s.source.c_str(), &p[12]);
    inet_pton(AF_INET, s.destination.c_str(), &p[16]);
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    p[7] = 64;
    inet_pton(AF_INET6, s.source.c_str(), &p[8]);
    inet_pton(AF_INET6, s.destination.c_str(), &p[24]);
    // Each extension header names the one after it.
    std::vector<uint8_t> chain = s.extensions;
    chain.push_back(s.protocol);
    p[6] = chain.front();
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      std::vector<uint8_t> ext(8, 0);
      ext[0] = chain[i + 1];
      ext[2] = 1;  // PadN option filling the header
      ext[3] = 4;
      p.insert(p.end(), ext.begin(), ext.end());
    }
    put16(p, 4, static_cast<uint16_t>(p.size() - 40 + transport.size()));
  }
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

}  // namespace velnor::test
