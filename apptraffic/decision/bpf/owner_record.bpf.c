// Records which process last connected or sent from each socket of the
// desktop user, keyed by the socket cookie, for the helper's owner lookup.
// Attached to the cgroup v2 root; every program only records and always
// allows the operation. Written against the UAPI context structs only, so
// the object needs no kernel type information to load.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

// Filled in by the helper before the programs are attached.
struct owner_config {
  __u32 uid;
  __u32 enabled;
};

struct owner_record {
  __u32 tgid;
  __u32 reserved;
  // CLOCK_BOOTTIME at the operation, in nanoseconds: the process that
  // recorded it started no later than this.
  __u64 recorded_ns;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct owner_config);
} owner_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct owner_record);
} owner_records SEC(".maps");

static __always_inline void record(struct bpf_sock_addr *ctx) {
  __u32 zero = 0;
  struct owner_config *config = bpf_map_lookup_elem(&owner_config, &zero);
  if (!config || !config->enabled) return;
  if ((__u32)bpf_get_current_uid_gid() != config->uid) return;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct owner_record value = {
      .tgid = (__u32)(bpf_get_current_pid_tgid() >> 32),
      .reserved = 0,
      .recorded_ns = bpf_ktime_get_boot_ns(),
  };
  bpf_map_update_elem(&owner_records, &cookie, &value, BPF_ANY);
}

SEC("cgroup/connect4")
int record_connect4(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/connect6")
int record_connect6(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/sendmsg4")
int record_sendmsg4(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/sendmsg6")
int record_sendmsg6(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
