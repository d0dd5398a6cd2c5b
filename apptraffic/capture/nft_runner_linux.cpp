#include "apptraffic/capture/nft_runner_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/mutex.h"
#include "apptraffic/base/tool_runner_linux.h"

namespace velnor {

namespace {

// Making and freeing a context touches the library's process-wide state;
// engines of one process make theirs on their own threads.
Mutex& contextLifecycle() {
  static Mutex mu;
  return mu;
}

struct ContextDeleter {
  void operator()(nft_ctx* ctx) const {
    MutexLock lock(contextLifecycle());
    nft_ctx_free(ctx);
  }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

// The descriptors open now, above standard error.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > 2 && fd != ::dirfd(dir)) fds.insert(static_cast<int>(fd));
  }
  ::closedir(dir);
  return fds;
}

Context newContext() {
  MutexLock lock(contextLifecycle());
  const std::set<int> before = openDescriptors();
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return {};
  // The library opens its netlink socket without close-on-exec; no program
  // the helper starts may inherit it. Descriptors other threads opened
  // meanwhile are close-on-exec already.
  for (int fd : openDescriptors()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) return {};
  return ctx;
}

constexpr std::string_view kStdinName = "/dev/stdin";

// Replaces the contents of `file` with `text`.
bool rewrite(const UniqueFd& file, const std::string& text) {
  if (::ftruncate(file.get(), 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(file.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The library's thread: it makes the context, runs every request in order and
// frees the context when the runner goes.
struct NftRunner::Executor {
  struct Job {
    Request request;
    std::promise<std::pair<bool, std::string>> done;  // success, output
    bool started = false;    // under mu
    bool abandoned = false;  // under mu: the caller stopped waiting first
  };

  Mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> jobs GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread thread;

  // Starts the thread; false when it could not make a context (the thread
  // has then ended).
  bool start() {
    std::promise<bool> made;
    auto ready = made.get_future();
    thread = std::thread([this, made = std::move(made)]() mutable { serve(made); });
    if (ready.get()) return true;
    thread.join();
    return false;
  }

  ~Executor() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  void serve(std::promise<bool>& made) {
    Context ctx = newContext();
    // The script file of this thread, rewritten for every script.
    UniqueFd script(::memfd_create("velnor-nft-script", MFD_CLOEXEC));
    const std::string scriptPath = "/proc/self/fd/" + std::to_string(script.get());
    made.set_value(ctx != nullptr && script);
    if (!ctx || !script) return;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        MutexLock lock(mu);
        while (!stopping && jobs.empty()) mu.wait(wake);
        if (jobs.empty()) return;  // stopping, nothing left
        job = std::move(jobs.front());
        jobs.pop_front();
        if (job->abandoned) continue;
        job->started = true;
      }
      nft_ctx_output_set_flags(ctx.get(), job->request.json ? NFT_CTX_OUTPUT_JSON : 0);
      nft_ctx_set_dry_run(ctx.get(), job->request.dryRun);
      int rc = -1;
      if (!job->request.script) {
        rc = nft_run_cmd_from_buffer(ctx.get(), job->request.text.c_str());
      } else if (script && rewrite(script, job->request.text)) {
        // Read as a file, like `nft -f -`: the library shows a script's
        // faulty line only for files (for a buffer it shows the first line).
        rc = nft_run_cmd_from_filename(ctx.get(), scriptPath.c_str());
      }
      // Both buffers stay valid until the next call on this context.
      std::string output;
      if (const char* out = nft_ctx_get_output_buffer(ctx.get())) output += out;
      if (const char* err = nft_ctx_get_error_buffer(ctx.get())) output += err;
      // Named as the program names its standard input.
      if (job->request.script) {
        for (size_t at = output.find(scriptPath + ':'); at != std::string::npos;
             at = output.find(scriptPath + ':', at + kStdinName.size()))
          output.replace(at, scriptPath.size(), kStdinName);
      }
      job->done.set_value({rc == 0, std::move(output)});
    }
  }

  // Queues `request`, waits up to `limit` for its answer.
  Result<std::string> run(std::chrono::milliseconds limit, Request request) {
    if (limit <= std::chrono::milliseconds::zero()) return commandFailed({});
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    auto answer = job->done.get_future();
    {
      MutexLock lock(mu);
      if (stopping) return commandFailed({});
      jobs.push_back(job);
    }
    wake.notify_one();
    if (answer.wait_for(limit) != std::future_status::ready) {
      MutexLock lock(mu);
      // A request that has not started yet never will: its caller reports
      // it as failed. One that has started runs to its end in the kernel.
      if (!job->started) job->abandoned = true;
      return commandFailed({});
    }
    auto [ok, output] = answer.get();
    if (!ok) return commandFailed(output);
    return std::move(output);
  }
};

NftRunner::NftRunner(Kind kind, std::string program, std::shared_ptr<Executor> executor)
    : kind_(kind), program_(std::move(program)), executor_(std::move(executor)) {}

NftRunner::~NftRunner() = default;

Result<std::shared_ptr<NftRunner>> NftRunner::library() {
  auto executor = std::make_shared<Executor>();
  if (!executor->start()) return commandFailed("cannot create nftables context");
  return std::shared_ptr<NftRunner>(new NftRunner(Kind::library, {}, std::move(executor)));
}

Result<std::shared_ptr<NftRunner>> NftRunner::program() {
  auto nft = trustedTool("nft");
  if (!nft) return nft.error();
  return std::shared_ptr<NftRunner>(new NftRunner(Kind::program, std::move(*nft), nullptr));
}

Result<std::shared_ptr<NftRunner>> NftRunner::open() {
  if (auto inProcess = library()) return std::move(*inProcess);
  return program();
}

std::string_view NftRunner::kindName() const { return kind_ == Kind::library ? "library" : "program"; }

Result<std::string> NftRunner::apply(std::chrono::milliseconds limit, std::string_view script) const {
  return run(limit, Request{std::string(script), false, false, true}, {"-f", "-"});
}

Result<std::string> NftRunner::check(std::chrono::milliseconds limit, std::string_view script) const {
  return run(limit, Request{std::string(script), false, true, true}, {"-c", "-f", "-"});
}

Result<std::string> NftRunner::command(std::chrono::milliseconds limit, const std::vector<std::string>& words,
                                       bool json) const {
  Request request;
  request.json = json;
  std::vector<std::string> args;
  if (json) args.emplace_back("-j");
  for (const std::string& word : words) {
    if (!request.text.empty()) request.text += ' ';
    request.text += word;
    args.push_back(word);
  }
  return run(limit, std::move(request), args);
}

Result<std::string> NftRunner::run(std::chrono::milliseconds limit, Request request,
                                   const std::vector<std::string>& programArgs) const {
  if (kind_ == Kind::program) {
    const bool fromInput = !programArgs.empty() && programArgs.back() == "-";
    return commandTimeout(limit, program_, fromInput ? std::string_view(request.text) : std::string_view(),
                          programArgs);
  }
  return executor_->run(limit, std::move(request));
}

}  // namespace velnor
