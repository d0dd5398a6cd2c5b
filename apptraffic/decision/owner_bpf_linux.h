// Kernel-side attribution of the desktop user's sockets: small BPF programs
// on the cgroup v2 root record, for every connect and every UDP send with an
// address, which process did it, keyed by the socket's cookie. The owner
// lookup asks this record first and confirms it through /proc; the /proc
// walk answers wherever the record has nothing.
//
// The programs stay attached only while the links are held here: they are
// never pinned, so they are gone when this object is destroyed or the
// process exits in any way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/result.h"

namespace velnor {

// The mount point of the cgroup v2 hierarchy's root in a mountinfo text
// (/proc/self/mountinfo), unescaped, the latest when there are several;
// nothing when none is mounted.
std::optional<std::string> cgroup2RootFromMountinfo(std::string_view mountinfo);

// What the programs recorded for one socket.
struct attributionRecord {
  pid_t tgid = 0;
  // CLOCK_BOOTTIME in nanoseconds when the process connected or sent: the
  // process that did it had started by then.
  uint64_t recordedNs = 0;
};

class kernelAttribution {
 public:
  // Loads the programs for the sockets of `uid` and attaches them to the
  // cgroup v2 root found in /proc/self/mountinfo. Fails (and leaves nothing
  // attached) when there is no cgroup v2 or the kernel refuses the programs.
  static Result<std::shared_ptr<kernelAttribution>> start(uid_t uid);
  // The same, attached to the cgroup directory `cgroupRoot`.
  static Result<std::shared_ptr<kernelAttribution>> start(uid_t uid, const std::string& cgroupRoot);

  kernelAttribution(const kernelAttribution&) = delete;
  kernelAttribution& operator=(const kernelAttribution&) = delete;
  ~kernelAttribution();

  // The record of the socket with `cookie`, if any.
  std::optional<attributionRecord> lookup(uint64_t cookie) const;
  // Writes a record as the programs would (used to check that a record is
  // confirmed before it is believed).
  Outcome write(uint64_t cookie, const attributionRecord& record) const;

  // The kernel's ids of the attached programs.
  std::vector<uint32_t> programIds() const;

  // Ids of the programs attached to `cgroup` at the hooks these programs
  // use (connect and sendmsg, IPv4 and IPv6), as the kernel lists them.
  static Result<std::vector<uint32_t>> attachedPrograms(const std::string& cgroup);
  // Whether the kernel still has a program with `id` loaded.
  static bool programLoaded(uint32_t id);

 private:
  struct Loaded;
  explicit kernelAttribution(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace velnor
