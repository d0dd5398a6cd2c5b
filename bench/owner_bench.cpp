// Cost of identifying the owner of a new flow's socket, the helper's
// first-packet cost, with 10, 300 and 2000 processes of the desktop user
// alive (each holding 20 descriptors), through the kernel's record of
// socket owners and through the /proc walk alone, and of re-checking a
// remembered owner.
//
// Needs root: it enters a private network namespace and starts the user's
// processes as a real uid (/bin/sleep holding inherited descriptors).
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/decision/proc_linux.h"
#include "tests/support/bench_setup.h"

// Heap allocations of the process, to report how many one lookup makes.
std::atomic<uint64_t> gAllocations{0};

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace velnor {
namespace {

constexpr uid_t kUser = 47777;
// Descriptors each process of the user holds, the standard three included.
constexpr int kDescriptorsPerProcess = 20;

// The kernel's record of socket owners, kept from before the first process
// of the user starts.
const std::shared_ptr<kernelAttribution>& attribution(std::string* why = nullptr) {
  return test::keptAttribution(kUser, why);
}

// Reports heap allocations per iteration since `before`.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// The user's processes; one of them holds a connected TCP socket.
class Population {
 public:
  static Population& get() {
    static Population population;
    return population;
  }

  bool ready(std::string& why) {
    why = why_;
    return usable_;
  }

  // Makes exactly `count` processes of the user alive.
  bool resize(size_t count) {
    if (!usable_ || pids_.size() == count) return usable_;
    clear();
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    const uint16_t listenerPort = ntohs(address.sin_port);

    for (size_t i = 0; i < count; ++i) {
      const bool owner = i == count / 2;
      int report[2] = {-1, -1};
      if (owner && ::pipe2(report, O_CLOEXEC) != 0) return false;
      const pid_t parent = ::getpid();
      pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) runUserProcess(owner ? &address : nullptr, report[1], parent);
      pids_.push_back(pid);
      if (owner) {
        ::close(report[1]);
        uint16_t port = 0;
        const bool reported = ::read(report[0], &port, sizeof port) == sizeof port;
        ::close(report[0]);
        if (!reported) return false;
        flow_ = socketFlow{*netaddr::Address::parse("127.0.0.1"), *netaddr::Address::parse("127.0.0.1"), port,
                           listenerPort, IPPROTO_TCP};
      }
    }
    // Every process has exec'ed once its /proc entry belongs to the user.
    for (pid_t pid : pids_) {
      const std::string entry = "/proc/" + std::to_string(pid);
      struct stat st;
      while (::stat(entry.c_str(), &st) == 0 && st.st_uid != kUser) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  const socketFlow& flow() const { return flow_; }
  ~Population() { clear(); }

 private:
  Population() {
    usable_ = test::enterNetworkNamespace(why_);
    (void)attribution();
  }

  // Becomes a process of the user holding three descriptors besides the
  // standard ones (a pipe and a UDP socket); the owner also connects to `listener` and reports its
  // local port through `report`.
  [[noreturn]] static void runUserProcess(const sockaddr_in* listener, int report, pid_t parent) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    (void)::socket(AF_INET, SOCK_DGRAM, 0);
    // Pipes up to the desktop-like descriptor count.
    for (int held = 4; held + 2 <= kDescriptorsPerProcess;) {
      int pipeFds[2];
      if (::pipe(pipeFds) != 0) break;
      held += 2;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(126);
    // Set after the uid change, which clears it; dies with the benchmark.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(0);
    if (listener) {
      // Made after dropping privileges: a socket belongs to its creator.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(listener), sizeof *listener) != 0) _exit(125);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      const uint16_t port = ntohs(local.sin_port);
      if (::write(report, &port, sizeof port) != sizeof port) _exit(125);
    }
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("infinity"), nullptr};
    char* envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    _exit(127);
  }

  void clear() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
    listener_.reset();
  }

  bool usable_ = false;
  std::string why_;
  std::vector<pid_t> pids_;
  UniqueFd listener_;
  socketFlow flow_;
};

// Older Google Benchmark keeps the message pointer: keep the text alive.
void skip(benchmark::State& state, const std::string& why) {
  static std::vector<std::string>* messages = new std::vector<std::string>;
  messages->push_back(why);
  state.SkipWithError(messages->back().c_str());
}

bool prepare(benchmark::State& state, size_t processes) {
  std::string why;
  Population& population = Population::get();
  if (!population.ready(why)) {
    skip(state, why);
    return false;
  }
  if (!population.resize(processes)) {
    state.SkipWithError("could not start the user's processes");
    return false;
  }
  return true;
}

void findOwner(benchmark::State& state) {
  if (!prepare(state, static_cast<size_t>(state.range(0)))) return;
  const socketFlow& flow = Population::get().flow();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    Result<socketOwner> owner = findSocketOwner(flow, kUser);
    if (!owner) {
      skip(state, owner.error().text());
      break;
    }
    benchmark::DoNotOptimize(owner);
  }
  reportAllocations(state, before);
}

// The same lookup asking the kernel's record first; the owner connected
// after the record was kept, so the record answers.
void findOwnerKernel(benchmark::State& state) {
  if (!prepare(state, static_cast<size_t>(state.range(0)))) return;
  std::string why;
  if (!attribution(&why)) return skip(state, "kernel attribution refused: " + why);
  const socketFlow& flow = Population::get().flow();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    ownerPath path = ownerPath::none;
    Result<socketOwner> owner = findSocketOwner(flow, kUser, attribution().get(), &path);
    if (!owner || path != ownerPath::kernel) {
      skip(state, owner ? "answered by the walk" : owner.error().text());
      break;
    }
    benchmark::DoNotOptimize(owner);
  }
  reportAllocations(state, before);
}

void socketQuery(benchmark::State& state) {
  if (!prepare(state, static_cast<size_t>(state.range(0)))) return;
  const socketFlow& flow = Population::get().flow();
  for (auto _ : state) {
    Result<uint64_t> inode = socketInode(flow, kUser, AF_INET);
    if (!inode || *inode == 0) {
      state.SkipWithError("no inode");
      break;
    }
    benchmark::DoNotOptimize(inode);
  }
}

void procScan(benchmark::State& state) {
  if (!prepare(state, static_cast<size_t>(state.range(0)))) return;
  Result<uint64_t> inode = socketInode(Population::get().flow(), kUser, AF_INET);
  if (!inode || *inode == 0) {
    state.SkipWithError("no inode");
    return;
  }
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    Result<socketOwner> owner = scanSocketOwners(*inode, kUser);
    if (!owner) {
      skip(state, owner.error().text());
      break;
    }
    benchmark::DoNotOptimize(owner);
  }
  reportAllocations(state, before);
}

void ownerValid(benchmark::State& state) {
  if (!prepare(state, static_cast<size_t>(state.range(0)))) return;
  Result<socketOwner> owner = findSocketOwner(Population::get().flow(), kUser);
  if (!owner) {
    skip(state, owner.error().text());
    return;
  }
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    bool valid = owner->valid();
    if (!valid) {
      state.SkipWithError("remembered owner not valid");
      break;
    }
    benchmark::DoNotOptimize(valid);
  }
  reportAllocations(state, before);
}

// Registered by population size so that each population is started once.
const int registered = [] {
  for (int processes : {10, 300, 2000}) {
    auto configure = [](benchmark::internal::Benchmark* b, int n) {
      b->Arg(n)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
    };
    configure(benchmark::RegisterBenchmark("findSocketOwner", findOwner), processes);
    configure(benchmark::RegisterBenchmark("findSocketOwner/kernel", findOwnerKernel), processes);
    configure(benchmark::RegisterBenchmark("socketInode", socketQuery), processes);
    configure(benchmark::RegisterBenchmark("scanSocketOwners", procScan), processes);
    configure(benchmark::RegisterBenchmark("socketOwner::valid", ownerValid), processes);
  }
  return 0;
}();

}  // namespace
}  // namespace velnor
