// The application catalogue as the bridge's worker builds it: N desktop
// entries (each a distinct ELF program) and 1.5 N running processes of the
// current user (each a distinct executable), for N = 50 ... 400, so the growth
// with N shows. The machine's other processes of the same user are scanned
// too, as they would be. Entries and programs live under a temporary
// directory that is removed at the end; the processes are killed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/applications.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::temp_directory_path() / ("velnor-apps-bench-" + std::to_string(::getpid()));

struct Fleet {
  int entries = 0;
  std::vector<pid_t> processes;

  void growTo(int n) {
    for (; entries < n; ++entries) {
      auto program = kRoot / "apps" / ("app-" + std::to_string(entries));
      fs::copy_file("/usr/bin/sleep", program, fs::copy_options::overwrite_existing);
      std::ofstream(kRoot / "data" / "applications" / ("bench-" + std::to_string(entries) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Bench " << entries << "\nExec=" << program.string()
          << " %U\n";
    }
    const size_t wanted = static_cast<size_t>(n) * 3 / 2;
    while (processes.size() < wanted) {
      auto program = kRoot / "procs" / ("proc-" + std::to_string(processes.size()));
      fs::copy_file("/usr/bin/sleep", program, fs::copy_options::overwrite_existing);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      processes.push_back(pid);
    }
    // The desktop-entry index notices new files through a file monitor.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  ~Fleet() {
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
    for (pid_t pid : processes) ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(kRoot, ec);
  }
};

Fleet* fleet = nullptr;

void BM_Applications(benchmark::State& state) {
  fleet->growTo(static_cast<int>(state.range(0)));
  size_t listed = 0;
  for (auto _ : state) {
    auto records = app_traffic::Applications();
    listed = records.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["entries"] = static_cast<double>(fleet->entries);
  state.counters["processes"] = static_cast<double>(fleet->processes.size());
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_Applications)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fs::create_directories(kRoot / "apps");
  fs::create_directories(kRoot / "procs");
  fs::create_directories(kRoot / "data" / "applications");
  ::setenv("XDG_DATA_HOME", (kRoot / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (kRoot / "none").c_str(), 1);
  Fleet owned;
  fleet = &owned;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
