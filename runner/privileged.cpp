#include "runner/privileged.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace app_traffic {

namespace {

constexpr char kCancelled[] = "service_action_cancelled";
constexpr char kUnsupported[] = "当前环境缺少 pkexec 或应用分流辅助程序，请以普通用户启动客户端";
constexpr char kLaunchNotStarted[] = "无法启动管理员授权";
constexpr char kDismissed[] = "管理员授权已取消";
constexpr char kLaunchFailed[] = "管理员授权失败或系统未运行认证代理";
constexpr char kLaunchTimedOut[] = "管理员授权超时";
constexpr char kStopNotStarted[] = "无法启动管理员停止授权";
constexpr char kStopTimedOut[] = "管理员停止授权超时";
constexpr char kStopFailed[] = "管理员停止授权失败或捕获清理未完成";
constexpr char kStopUnconfirmed[] = "管理员停止后仍有应用分流残留，尚未确认停止";

// pkexec's exit status for a dismissed authentication dialog.
constexpr int kPkexecDismissed = 126;
constexpr int kLaunchPolls = 2400;
constexpr int kStopConfirmationPolls = 100;
constexpr int kStopTimeoutMs = 120000;
constexpr long kPollNanoseconds = 50'000'000;

// Sleeps one poll interval; a signal does not cut it short.
void sleepPoll() {
  timespec left{0, kPollNanoseconds};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Starts pkexec with `argv`: output discarded, input from the null device,
// the environment inherited. Null when it cannot be started.
GSubprocess* startPkexec(const std::vector<std::string>& argv) {
  std::vector<const gchar*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  return g_subprocess_newv(args.data(),
                           GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                           nullptr);
}

void exited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ExitCell> cell(static_cast<ExitCell*>(data));
  GSubprocess* child = G_SUBPROCESS(source);
  int code = 127;
  if (g_subprocess_wait_finish(child, result, nullptr) && g_subprocess_get_if_exited(child))
    code = g_subprocess_get_exit_status(child);
  (*cell)->store(code);
}

}  // namespace

std::string PkexecPath() {
  for (const char* path : {"/usr/bin/pkexec", "/bin/pkexec"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

void ObserveExit(GSubprocess* child, ExitCell cell) {
  // Called from the worker, which has no main context of its own, so the
  // completion is dispatched by the default one: the GTK main loop.
  g_subprocess_wait_async(child, nullptr, exited, new ExitCell(std::move(cell)));
}

void Ensure(const PrivilegedCalls& calls) {
  int fd = calls.connect();
  if (fd >= 0) {
    calls.status(fd);
    return;
  }
  calls.check();
  if (!calls.supported()) throw std::runtime_error(kUnsupported);
  std::string helper = calls.stage_helper();

  g_autoptr(GSubprocess) child =
      startPkexec({PkexecPath(), "--disable-internal-agent", helper, "--uid", std::to_string(calls.uid),
                   "--host-pid", std::to_string(calls.host_pid)});
  if (!child) throw std::runtime_error(kLaunchNotStarted);
  auto cell = std::make_shared<std::atomic<int>>(-1);
  ObserveExit(child, cell);
  // From here on capture may come up.
  calls.set_active(true);

  for (int poll = 0; poll < kLaunchPolls; ++poll) {
    if (calls.cancelled()) {
      g_subprocess_send_signal(child, SIGTERM);
      throw std::runtime_error(kCancelled);
    }
    fd = calls.connect();
    if (fd >= 0) {
      // The helper is known only through its socket from now on; pkexec is
      // not waited for again.
      calls.status(fd);
      return;
    }
    int code = cell->load();
    if (code >= 0) throw std::runtime_error(code == kPkexecDismissed ? kDismissed : kLaunchFailed);
    sleepPoll();
  }
  g_subprocess_send_signal(child, SIGTERM);
  throw std::runtime_error(kLaunchTimedOut);
}

int WaitForStopExit(const std::function<int()>& read, const std::function<bool()>& cancelled,
                    const std::function<void()>& abort, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const char* message = nullptr;
  for (;;) {
    bool cancel = cancelled();
    if (!message) {
      if (cancel) {
        message = kCancelled;
        abort();
      } else if (std::chrono::steady_clock::now() >= deadline) {
        message = kStopTimedOut;
        abort();
      }
    }
    // After an abort the wait goes on until pkexec has really ended: only
    // then is nothing left running on the user's behalf.
    int code = read();
    if (code >= 0) {
      if (message) throw std::runtime_error(message);
      return code;
    }
    sleepPoll();
  }
}

void PrivilegedStop(const PrivilegedCalls& calls) {
  calls.check();
  if (!calls.supported()) throw std::runtime_error(kUnsupported);
  std::string helper = calls.stage_helper();

  g_autoptr(GSubprocess) child = startPkexec(
      {PkexecPath(), "--disable-internal-agent", helper, "--stop", "--uid", std::to_string(calls.uid)});
  if (!child) throw std::runtime_error(kStopNotStarted);
  auto cell = std::make_shared<std::atomic<int>>(-1);
  ObserveExit(child, cell);

  int code = WaitForStopExit([&] { return cell->load(); }, calls.cancelled,
                             [&] { g_subprocess_send_signal(child, SIGTERM); }, kStopTimeoutMs);
  // A stop superseded while pkexec ran is reported as cancelled, even if it
  // succeeded.
  calls.check();
  if (code != 0) throw std::runtime_error(code == kPkexecDismissed ? kDismissed : kStopFailed);

  for (int poll = 0; poll < kStopConfirmationPolls; ++poll) {
    calls.check();
    int fd = calls.connect();
    if (fd == -1) {
      calls.set_active(false);
      return;
    }
    sleepPoll();
    if (fd >= 0) ::close(fd);
  }
  throw std::runtime_error(kStopUnconfirmed);
}

void Main(std::function<void()> function) {
  using Function = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Function*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Function(std::move(function)), [](gpointer data) { delete static_cast<Function*>(data); });
}

}  // namespace app_traffic
