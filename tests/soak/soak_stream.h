// The byte streams the reliability campaign sends: deterministic per flow id,
// so the far server, the program and the campaign can each compute what a
// flow must carry and compare hashes at both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velnor::soak {

// FNV-1a, 64 bits.
struct StreamHash {
  uint64_t value = 14695981039346656037ULL;
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) value = (value ^ p[i]) * 1099511628211ULL;
  }
};

// xorshift64*, seeded from the flow id.
class StreamBytes {
 public:
  explicit StreamBytes(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL ^ 0xD1B54A32D192ED03ULL) {
    if (state_ == 0) state_ = 1;
  }
  uint8_t next() {
    if (left_ == 0) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      word_ = state_ * 2685821657736338717ULL;
      left_ = 8;
    }
    --left_;
    return static_cast<uint8_t>(word_ >> (8 * left_));
  }
  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = next();
  }

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// Hash of the first `n` bytes of a stream.
inline uint64_t streamHash(uint64_t seed, size_t n) {
  StreamBytes bytes(seed);
  StreamHash hash;
  uint8_t chunk[4096];
  while (n > 0) {
    const size_t take = n < sizeof chunk ? n : sizeof chunk;
    bytes.fill(chunk, take);
    hash.add(chunk, take);
    n -= take;
  }
  return hash.value;
}

// A UDP datagram's payload seed: one stream per session and sequence number.
inline uint64_t datagramSeed(uint64_t id, uint32_t seq) { return (id << 20) ^ seq ^ 0x5A5A0000ULL; }

inline void putBig64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint64_t getBig64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void putBig32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint32_t getBig32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}

// Header of every TCP flow (8-byte id) and UDP datagram (8-byte id, 4-byte
// sequence number).
constexpr size_t kTcpHeader = 8;
constexpr size_t kUdpHeader = 12;

}  // namespace velnor::soak
