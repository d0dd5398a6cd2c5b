#include "apptraffic/relay/relay_linux.h"

#include <sys/resource.h>

#include <algorithm>

#include <asio/dispatch.hpp>

namespace velnor {

// ---------------------------------------------------------------------------
// Connections

RelayConnection::RelayConnection(Socket socket) : socket_(std::move(socket)) {}

void RelayConnection::close() {
  if (closed_.load()) return;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeHere(); });
}

void RelayConnection::closeHere() {
  closed_.store(true);
  asio::error_code ignored;
  socket_.close(ignored);
}

// ---------------------------------------------------------------------------
// Runtime

namespace {
constexpr int kRelayNice = 10;
}  // namespace

size_t relayThreads() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

RelayRuntime::RelayRuntime(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<Slot>());
  for (auto& slot : contexts_) {
    asio::io_context* io = &slot->io;
    threads_.emplace_back([io] {
      // Bulk copying yields to the rest of the helper: the lease renewal,
      // the packet step and the control service must keep their pace
      // however much the relays carry. (Only this thread's priority.)
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRelayNice);
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
}

RelayRuntime::~RelayRuntime() { shutdown(); }

asio::io_context& RelayRuntime::next() { return contexts_[turn_.fetch_add(1) % contexts_.size()]->io; }

Connection RelayRuntime::adopt(RelayConnection::Socket socket) {
  auto connection = std::make_shared<RelayConnection>(std::move(socket));
  MutexLock lock(mu_);
  if (connections_.size() >= pruneAt_) {
    std::erase_if(connections_, [](const std::weak_ptr<RelayConnection>& c) { return c.expired(); });
    pruneAt_ = std::max<size_t>(64, connections_.size() * 2);
  }
  connections_.push_back(connection);
  return connection;
}

void RelayRuntime::adoptUdp(const std::shared_ptr<asio::ip::udp::socket>& socket) {
  MutexLock lock(mu_);
  if (udpSockets_.size() >= pruneUdpAt_) {
    std::erase_if(udpSockets_, [](const auto& s) { return s.expired(); });
    pruneUdpAt_ = std::max<size_t>(64, udpSockets_.size() * 2);
  }
  udpSockets_.push_back(socket);
}

std::vector<std::shared_ptr<asio::ip::udp::socket>> RelayRuntime::packetSockets() {
  MutexLock lock(mu_);
  return packets_;
}

void RelayRuntime::addListener(std::shared_ptr<asio::ip::tcp::acceptor> listener) {
  MutexLock lock(mu_);
  listeners_.push_back(std::move(listener));
}

void RelayRuntime::addPacketSocket(std::shared_ptr<asio::ip::udp::socket> socket) {
  MutexLock lock(mu_);
  packets_.push_back(std::move(socket));
}

void RelayRuntime::closeListeners() {
  MutexLock lock(mu_);
  for (auto& listener : listeners_) {
    asio::dispatch(listener->get_executor(), [listener] {
      asio::error_code ignored;
      listener->close(ignored);
    });
  }
  for (auto& socket : packets_) {
    asio::dispatch(socket->get_executor(), [socket] {
      asio::error_code ignored;
      socket->close(ignored);
    });
  }
}

void RelayRuntime::shutdown() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (auto& slot : contexts_) slot->io.stop();
  bool fromIoThread = false;
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // Never meant to run on an io thread; should it happen, that thread
    // cannot wait for itself, and its io_context must stay.
    if (thread.get_id() == std::this_thread::get_id()) {
      fromIoThread = true;
      thread.detach();
    } else {
      thread.join();
    }
  }
  // No io thread runs any more: close what is still open here, before the
  // io_contexts (and the services every socket refers to) go away.
  MutexLock lock(mu_);
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->closeHere();
  }
  connections_.clear();
  asio::error_code ignored;
  for (auto& weak : udpSockets_) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
  udpSockets_.clear();
  for (auto& listener : listeners_) listener->close(ignored);
  for (auto& socket : packets_) socket->close(ignored);
  listeners_.clear();
  packets_.clear();
  // Destroying the io_contexts destroys the suspended relay coroutines with
  // whatever they still hold.
  if (fromIoThread) {
    for (auto& slot : contexts_) (void)slot.release();  // left to the exiting thread
  }
  // A pending operation of one context may hold a socket of another (an
  // accept hands its connection to the next thread's context), so every
  // context drops its pending operations before any context's services are
  // destroyed.
  for (auto& slot : contexts_) {
    if (slot) slot->io.shutdown();
  }
  contexts_.clear();
}

// ---------------------------------------------------------------------------
// Descriptor limit

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Root may raise the hard limit; a helper that cannot keeps what it has.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorNeed) {
    const rlimit raised{kDescriptorNeed, kDescriptorNeed};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace velnor
