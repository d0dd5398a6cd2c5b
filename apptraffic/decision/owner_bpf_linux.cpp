/*
 * Loads the embedded BPF programs, attaches them to a cgroup v2 directory and exchanges owner
 * records with them through a map keyed by socket cookie. start() finds the hierarchy's root in
 * mountinfo unless it is given one, then loads the object, fills in the configuration and
 * attaches, in that order. The resulting object owns the links and the maps, so lookup() and
 * write() work on live kernel state for as long as it exists, and destroying it detaches the
 * programs. The static functions ask the kernel directly and need no instance.
 */
#include "apptraffic/decision/owner_bpf_linux.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>

#include <cstdarg>
#include <fstream>
#include <mutex>
#include <sstream>

#include "apptraffic/decision/owner_record_bpf.h"  // generated: kOwnerRecordObject

namespace velnor {

namespace {

constexpr const char* kConfigMap = "owner_config";
constexpr const char* kRecordMap = "owner_records";

// The programs' view of the map values (see bpf/owner_record.bpf.c).
struct ownerConfig {
  uint32_t uid;
  uint32_t enabled;
};
struct ownerRecord {
  uint32_t tgid;
  uint32_t reserved;
  uint64_t recordedNs;
};
// Map calls copy raw bytes of the map's value size, so these layouts must match the programs' own:
// 4 + 4, and 4 + 4 + 8 with the time aligned to 8.
static_assert(sizeof(ownerConfig) == 8 && sizeof(ownerRecord) == 16);

// libbpf prints its progress and the verifier's log to stderr by default;
// a refusal comes back as the error instead.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

// Undoes the one escape mountinfo applies to the characters it cannot show
// (space, tab, newline, backslash): a backslash and three octal digits.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash; a shorter or non-octal sequence is copied
    // unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The digits are skipped here and the
        // backslash by the loop's own increment.
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> cgroup2RootFromMountinfo(std::string_view mountinfo) {
  // Mounts are listed in the order they were made; a later one may hide an
  // earlier one (a fresh /sys over the one that held the hierarchy).
  std::optional<std::string> found;
  while (!mountinfo.empty()) {
    const size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    // A last line without a newline is still parsed, and the empty view then ends the loop.
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const size_t space = line.find(' ');
      if (space != 0) fields.push_back(line.substr(0, space));
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    // Six fixed fields come first, then any number of optional ones. In "30 23 0:26 /
    // /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" the dash is at index 7 and the type at 8;
    // without "shared:4" the dash would be at 6.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size() || fields.size() < 6) continue;
    // Only a mount of the hierarchy's root sees every process's cgroup.
    if (fields[separator + 1] == "cgroup2" && fields[3] == "/") found = unescapeMountField(fields[4]);
  }
  return found;
}

// Owns what start() has built so far, so an early error return also detaches the programs already
// attached. `records` is the map's descriptor and belongs to `object`, which is why it isn't
// closed separately.
struct kernelAttribution::Loaded {
  bpf_object* object = nullptr;
  std::vector<bpf_link*> links;
  int records = -1;

  ~Loaded() {
    // Links go first, while the programs they refer to are still held by the object.
    for (bpf_link* link : links) bpf_link__destroy(link);
    if (object) bpf_object__close(object);
  }
};

kernelAttribution::kernelAttribution(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
kernelAttribution::~kernelAttribution() = default;

Result<std::shared_ptr<kernelAttribution>> kernelAttribution::start(uid_t uid) {
  // If the file cannot be read, the text stays empty and the caller gets the same error as when
  // nothing is mounted.
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  std::optional<std::string> root = cgroup2RootFromMountinfo(text.str());
  if (!root) return Error("no cgroup v2 hierarchy is mounted");
  return start(uid, *root);
}

Result<std::shared_ptr<kernelAttribution>> kernelAttribution::start(uid_t uid, const std::string& cgroupRoot) {
  static std::once_flag silenced;
  // The print callback is one setting for the whole process, so it is installed once, before the
  // first libbpf call that could print.
  std::call_once(silenced, [] { libbpf_set_print(quiet); });

  // Needed only while attaching; it is closed on return, and the links keep the programs attached.
  UniqueFd cgroup(::open(cgroupRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup) return errnoError("open " + cgroupRoot);

  auto loaded = std::make_unique<Loaded>();
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "velnor_owner");
  loaded->object = bpf_object__open_mem(kOwnerRecordObject, sizeof kOwnerRecordObject, &options);
  if (!loaded->object) return errnoError("open owner attribution programs");
  // libbpf returns a negative errno here, hence the sign change for the message.
  if (const int err = bpf_object__load(loaded->object); err != 0)
    return errnoError("load owner attribution programs", -err);

  bpf_map* config = bpf_object__find_map_by_name(loaded->object, kConfigMap);
  bpf_map* records = bpf_object__find_map_by_name(loaded->object, kRecordMap);
  if (!config || !records) return Error("owner attribution programs lack their maps");
  loaded->records = bpf_map__fd(records);
  const uint32_t zero = 0;
  const ownerConfig value{static_cast<uint32_t>(uid), 1};
  // Written before any program is attached, so none of them can run with an unset uid or with
  // `enabled` still zero.
  if (bpf_map_update_elem(bpf_map__fd(config), &zero, &value, BPF_ANY) != 0)
    return errnoError("configure owner attribution");

  bpf_program* program;
  bpf_object__for_each_program(program, loaded->object) {
    bpf_link* link = bpf_program__attach_cgroup(program, cgroup.get());
    if (!link) return errnoError("attach owner attribution to " + cgroupRoot);
    // Stored at once, so that a failure on a later program undoes this attachment too.
    loaded->links.push_back(link);
  }
  return std::shared_ptr<kernelAttribution>(new kernelAttribution(std::move(loaded)));
}

std::optional<attributionRecord> kernelAttribution::lookup(uint64_t cookie) const {
  ownerRecord value{};
  // Any failed lookup counts as "no record", not just an absent key.
  if (bpf_map_lookup_elem(loaded_->records, &cookie, &value) != 0) return std::nullopt;
  return attributionRecord{static_cast<pid_t>(value.tgid), value.recordedNs};
}

Outcome kernelAttribution::write(uint64_t cookie, const attributionRecord& record) const {
  const ownerRecord value{static_cast<uint32_t>(record.tgid), 0, record.recordedNs};
  // BPF_ANY creates the record or replaces the one already stored under the cookie.
  if (bpf_map_update_elem(loaded_->records, &cookie, &value, BPF_ANY) != 0) return errnoError("write owner record");
  return success();
}

std::vector<uint32_t> kernelAttribution::programIds() const {
  std::vector<uint32_t> ids;
  bpf_program* program;
  bpf_object__for_each_program(program, loaded_->object) {
    // Must start zeroed: the kernel also reads this struct, taking some fields as buffer pointers
    // and sizes to fill. A program whose query fails is left out of the result.
    bpf_prog_info info{};
    uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(bpf_program__fd(program), &info, &length) == 0) ids.push_back(info.id);
  }
  return ids;
}

Result<std::vector<uint32_t>> kernelAttribution::attachedPrograms(const std::string& cgroup) {
  UniqueFd fd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errnoError("open " + cgroup);
  std::vector<uint32_t> ids;
  for (const bpf_attach_type type :
       {BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG}) {
    std::vector<uint32_t> listed(1024);
    // Goes in as the room available and comes back as the number of ids written. More than 1024
    // programs on one hook makes the query fail rather than return a partial list.
    uint32_t count = static_cast<uint32_t>(listed.size());
    uint32_t flags = 0;
    // With query flags 0 the kernel lists what is attached to this very cgroup, not what it
    // inherits from its ancestors.
    if (bpf_prog_query(fd.get(), type, 0, &flags, listed.data(), &count) != 0) return errnoError("query programs");
    ids.insert(ids.end(), listed.begin(), listed.begin() + count);
  }
  return ids;
}

bool kernelAttribution::programLoaded(uint32_t id) {
  // The id resolves to a descriptor only while the kernel still holds the program. The descriptor
  // is closed on return, so asking doesn't keep the program loaded.
  UniqueFd fd(bpf_prog_get_fd_by_id(id));
  return fd.valid();
}

}  // namespace velnor
