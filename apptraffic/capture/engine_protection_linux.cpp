#include "apptraffic/capture/engine_linux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <asio/post.hpp>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/protection/system_discovery_linux.h"
#include "apptraffic/protection/system_runtime_linux.h"

namespace velnor {

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(50);

// The next tick of a ticker that drops ticks it could not deliver in time.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::milliseconds period) {
  const auto now = std::chrono::steady_clock::now();
  tick += period;
  while (tick <= now) tick += period;
  return tick;
}

}  // namespace

void Engine::watchProtection(const std::shared_ptr<CaptureContext>& context) {
  using clock = std::chrono::steady_clock;
  struct Lease {
    std::string script;
    clock::time_point lastRenewal;
  };
  auto lease = std::make_shared<Lease>(Lease{leaseScript(tools_.tableName), clock::now()});
  // Its own lane: a discovery or sweep that blocks for seconds must not
  // delay the renewal or the heartbeat checks.
  context->schedule(
      CaptureContext::Lane::lease, lease->lastRenewal + kLeaseInterval,
      [this, lease](const std::shared_ptr<CaptureContext>& context,
                    clock::time_point due) -> std::optional<clock::time_point> {
        const auto tick = nextTick(due, kLeaseInterval);
        if (protectionFailed_.load()) return std::nullopt;

        const auto t = clock::now();
        const int64_t nowMs = uptimeMillis();
        if (t - lease->lastRenewal >= kLeaseLifetime || busyExpired(packetBusy_.load(), nowMs, kPacketBusyLimitMs) ||
            busyExpired(discoveryBusy_.load(), nowMs, kDiscoveryBusyLimitMs)) {
          failProtection(context, kTextHeartbeatExpired);
          return std::nullopt;
        }

        // An operation in progress delays the renewal rather than queueing
        // it; one that holds the lock for the lease's lifetime expires the
        // heartbeat.
        if (!operation_.try_lock()) return tick;
        MutexLock operation(operation_, std::adopt_lock);
        if (context->cancelled()) return std::nullopt;
        auto renewed = tools_.nft->apply(kLeaseCommandLimit, lease->script);
        operation.unlock();
        if (!renewed || clock::now() - t >= kLeaseLifetime) {
          failProtection(context, kTextLeaseUpdateFailed);
          return std::nullopt;
        }
        // The kernel's 2 s start while the command runs, so the lease counts
        // from before it: the heartbeat must never believe the lease fresher
        // than the kernel does, or a helper thawed after its lease ran out
        // in the kernel would carry on as if protection had held.
        lease->lastRenewal = t;
        return tick;
      },
      // Only this lane's thread; failing to raise it leaves the default.
      [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLeaseNice); });
}

void Engine::watchProtectionDiscovery(const std::shared_ptr<CaptureContext>& context) {
  using clock = std::chrono::steady_clock;
  context->schedule(
      CaptureContext::Lane::discovery, clock::now() + kDiscoveryInterval,
      [this](const std::shared_ptr<CaptureContext>& context,
             clock::time_point due) -> std::optional<clock::time_point> {
        const auto tick = nextTick(due, kDiscoveryInterval);
        // The stamp moves on with every finished check: the heartbeat
        // catches a discovery stuck in one of them, not one that a busy
        // machine merely slows down.
        discoveryBusy_.store(uptimeMillis() + 1);
        auto discovered = discoverProtection(uid_, [this] { discoveryBusy_.store(uptimeMillis() + 1); });
        discoveryBusy_.store(0);
        if (context->cancelled() || protectionFailed_.load()) return std::nullopt;
        if (!discovered) {
          failProtection(context, kTextDiscoveryFailed);
          return std::nullopt;
        }
        auto installed = protection_.load();
        if (installed && fingerprint(installed.get()) == fingerprint(&*discovered)) return tick;

        // Waits for the operation lock, but not past the end of the capture:
        // closing it holds the lock while it waits for this task.
        // (Polled rather than a timed wait: the sanitizer that checks the
        // helper's threads cannot follow a timed lock.)
        while (!operation_.try_lock()) {
          if (context->waitFor(kLockPoll)) return std::nullopt;
        }
        MutexLock operation(operation_, std::adopt_lock);
        if (context->cancelled() || protectionFailed_.load()) return std::nullopt;
        auto updated = tools_.nft->apply(kLeaseCommandLimit, nftUpdate(&*discovered, tools_.tableName));
        if (updated) protection_.store(std::make_shared<const systemProtection>(std::move(*discovered)));
        operation.unlock();
        if (!updated) {
          failProtection(context, kTextNetworkUpdateFailed);
          return std::nullopt;
        }
        return tick;
      },
      // Its time is watched like the renewal's, so it runs at the renewal's
      // priority (and so do the programs it starts): on a busy machine a
      // discovery must not wait behind ordinary processes past its limit.
      [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLeaseNice); });
}

void Engine::failProtection(const std::shared_ptr<CaptureContext>& context, std::string_view reason) {
  {
    MutexLock lock(mu_);
    // Tasks of an earlier capture, and failures that closing a capture
    // causes (it cancels first), change nothing.
    if (!context || context != installed_->context || context->cancelled()) return;
    if (protectionFailed_.exchange(true)) return;
    protectionReady_ = false;
    protectionError_ = std::string(reason);
    lastError_ = std::string(reason);
  }
  asio::post(protectionStops_, [this, context, text = std::string(reason)] {
    MutexLock operation(operation_);
    {
      MutexLock lock(mu_);
      if (context != installed_->context || context->cancelled()) return;
    }
    Outcome stopped = stopLocked();
    recordProtectionStop(text, stopped);
  });
}

void Engine::recordProtectionStop(const std::string& reason, const Outcome& stop) {
  MutexLock lock(mu_);
  protectionError_ = reason;
  lastError_.clear();
  if (!stop) {
    protectionError_ = reason + std::string(kTextRemovalUnconfirmedSuffix);
    lastError_ = protectionError_;
  }
}

}  // namespace velnor
