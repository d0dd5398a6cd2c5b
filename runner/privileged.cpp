#include "runner/privileged.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace app_traffic {

namespace {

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
constexpr int kPollMs = 50;

// Waits one poll interval, less when `event` is signalled (the caller then
// looks at its cancellation at once).
void pause(const CancelEvent* event) {
  pollfd entry{event != nullptr ? event->fd() : -1, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) event->Clear();
    return;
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

Outcome<void> Ensure(const PrivilegedCalls& calls) {
  auto connection = calls.connect();
  if (!connection) return connection.error();
  if (connection->reach == Reach::kConnected) return calls.status(std::move(connection->fd));
  if (calls.cancelled()) return Cancelled();
  if (!calls.supported()) return Failed(kUnsupported);
  auto helper = calls.stage_helper();
  if (!helper) return helper.error();

  g_autoptr(GSubprocess) child =
      startPkexec({PkexecPath(), "--disable-internal-agent", *helper, "--uid", std::to_string(calls.uid),
                   "--host-pid", std::to_string(calls.host_pid)});
  if (!child) return Failed(kLaunchNotStarted);
  auto cell = std::make_shared<std::atomic<int>>(-1);
  ObserveExit(child, cell);
  // From here on capture may come up.
  calls.set_active(true);

  for (int poll = 0; poll < kLaunchPolls; ++poll) {
    if (calls.cancelled()) {
      g_subprocess_send_signal(child, SIGTERM);
      return Cancelled();
    }
    connection = calls.connect();
    if (!connection) return connection.error();
    if (connection->reach == Reach::kConnected) {
      // The helper is known only through its socket from now on; pkexec is
      // not waited for again.
      return calls.status(std::move(connection->fd));
    }
    int code = cell->load();
    if (code >= 0) return Failed(code == kPkexecDismissed ? kDismissed : kLaunchFailed);
    pause(calls.cancel_event);
  }
  g_subprocess_send_signal(child, SIGTERM);
  return Failed(kLaunchTimedOut);
}

Outcome<int> WaitForStopExit(const std::function<int()>& read, const std::function<bool()>& cancelled,
                             const std::function<void()>& abort, int timeout_ms, const CancelEvent* event) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<velnor::Error> halt;
  for (;;) {
    bool cancel = cancelled();
    if (!halt) {
      if (cancel) {
        halt = Cancelled();
        abort();
      } else if (std::chrono::steady_clock::now() >= deadline) {
        halt = Failed(kStopTimedOut);
        abort();
      }
    }
    // After an abort the wait goes on until pkexec has really ended: only
    // then is nothing left running on the user's behalf.
    int code = read();
    if (code >= 0) {
      if (halt) return *halt;
      return code;
    }
    pause(event);
  }
}

Outcome<void> PrivilegedStop(const PrivilegedCalls& calls) {
  if (calls.cancelled()) return Cancelled();
  if (!calls.supported()) return Failed(kUnsupported);
  auto helper = calls.stage_helper();
  if (!helper) return helper.error();

  g_autoptr(GSubprocess) child = startPkexec(
      {PkexecPath(), "--disable-internal-agent", *helper, "--stop", "--uid", std::to_string(calls.uid)});
  if (!child) return Failed(kStopNotStarted);
  auto cell = std::make_shared<std::atomic<int>>(-1);
  ObserveExit(child, cell);

  auto code = WaitForStopExit([&] { return cell->load(); }, calls.cancelled,
                              [&] { g_subprocess_send_signal(child, SIGTERM); }, kStopTimeoutMs,
                              calls.cancel_event);
  // A stop superseded while pkexec ran is reported as cancelled, even if it
  // succeeded.
  if (!code) return code.error();
  if (calls.cancelled()) return Cancelled();
  if (*code != 0) return Failed(*code == kPkexecDismissed ? kDismissed : kStopFailed);

  for (int poll = 0; poll < kStopConfirmationPolls; ++poll) {
    if (calls.cancelled()) return Cancelled();
    auto connection = calls.connect();
    if (!connection) return connection.error();
    if (connection->reach == Reach::kNoHelper) {
      calls.set_active(false);
      return {};
    }
    // A helper still answering is let go only after the pause.
    pause(calls.cancel_event);
  }
  return Failed(kStopUnconfirmed);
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
