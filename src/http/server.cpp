#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/awake_clock.h"
#include "core/posix.h"
#include "core/process_limits.h"
#include "core/syserror.h"
#include "http/connection.h"
#include "http/tcp.h"

// Why a thread per connection with blocking reads, rather than an io_context with a coroutine per
// connection: handlers call SQLite and may sleep, so they must run off the I/O threads anyway,
// and handing every request from an I/O thread to a worker and the answer back costs two thread
// switches per request. A connection thread reads, runs the handler and writes with no hand-off,
// which is the fastest shape for the few dozen keep-alive connections a local daemon sees. The
// header time-out is a poll with a deadline before each read, the progress time-out a poll before
// each read or write that would block; shutdown wakes a waiting thread by shutting its socket
// down. Threads cost a stack each, which is why connections are capped. At the cap, a connection
// that waits on its client makes room for a new one: first the one idle the longest, since a
// kept-alive client reconnects when it needs to; then the one whose client has moved no byte of
// its request or answer for the longest, since a client that stalls must not keep others out
// until its time-out. A connection inside its handler is never cut short: the work is under way,
// and only the handler's end frees it.

namespace lurvik::http {

namespace {

// How long, in milliseconds, no connection must be open before free memory is handed back.
constexpr int kQuietBeforeRelease = 1000;
// During a shutdown, an answer whose client has taken no byte for this long is given up rather
// than left to the progress time-out, which alone would take the whole stop budget.
constexpr std::chrono::seconds kShutdownStallLimit{1};

}  // namespace

const core::Error& ErrServerClosed() {
  static const core::Error e("http: Server closed");
  return e;
}

struct Server::State : std::enable_shared_from_this<State> {
  struct Conn;

  State(std::string a, Handler h, const ServerOptions& options)
      : addr(std::move(a)),
        handler(std::move(h)),
        maxConnections(std::max<size_t>(options.maxConnections, 1)),
        progressTimeout(options.progressTimeout),
        logger(options.logger) {
    config.handler = &handler;
    config.headerTimeout = options.headerTimeout;
    config.idleTimeout = options.idleTimeout;
    config.maxHeaderBytes = kMaxHeaderBytes;
    config.maxBodyBytes = kMaxBodyBytes;
    config.logger = options.logger;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    hardCtx = ctx;
    hardCancel = std::move(cancel);
    int fds[2];
    if (auto made = core::MakePipe(fds)) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    } else {
      pipeError = made.error().Message();
    }
  }

  ~State() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  // Marks the server closed, wakes the accept loop, closes the listener unless the loop owns it,
  // and interrupts the connections that are idle or still reading a request (all of them when
  // hard). Needs mu.
  void closeLocked(bool hard);
  // Interrupts the connections whose client has taken no byte of their answer for
  // kShutdownStallLimit, and returns when the next one could reach that limit (none when no
  // answer is being written). Needs mu.
  std::optional<core::SteadyTime> interruptStalledAnswersLocked();
  // Ends every request context. Must not hold mu: the contexts' callbacks run on this thread.
  void cancelRequests();
  // Joins the threads of connections that have ended. Must not hold mu.
  void reapFinished();
  core::Status acceptLoop();
  void startConnection(int fd);
  // Makes room for one more connection: true when there is room, or when a connection waiting on
  // its client was closed to make it (idle ones first, the longest idle or stalled first); false
  // when every connection is inside its handler. Needs mu.
  bool admitLocked();
  // Serves one accepted connection on the calling thread, and deregisters it at the end.
  void serve(uint64_t id, const std::shared_ptr<Conn>& conn, core::SteadyTime acceptedAt);

  // Constant after construction.
  const std::string addr;
  const Handler handler;
  const size_t maxConnections;
  const std::chrono::nanoseconds progressTimeout;
  const core::Logger logger;
  ConnectionConfig config;
  core::Context hardCtx = core::Context::Background();
  int wakeRead = -1;
  int wakeWrite = -1;
  std::string pipeError;

  // Read without mu on the answer path; written under mu together with closed.
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                                        // guarded by mu
  core::CancelFunc hardCancel;                                // guarded by mu
  int listenFd = -1;                                          // guarded by mu
  std::string boundAddr;                                      // guarded by mu
  bool accepting = false;                                     // guarded by mu
  uint64_t nextConnId = 1;                                    // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  std::vector<std::thread> finished;                          // guarded by mu
};

struct Server::State::Conn final : ConnectionHooks {
  // Handling is the one phase in which the connection does not wait on its client.
  enum class Phase { kIdle, kReading, kHandling, kAnswering };

  Conn(State& s, int fd, core::SteadyTime now)
      : state(s), sock(fd, s.progressTimeout), phaseSince(now) {}

  bool BeginRequest() override {
    std::lock_guard lk(state.mu);
    if (interrupted) return false;
    enterLocked(Phase::kReading);
    return true;
  }
  bool BeginHandling() override {
    std::lock_guard lk(state.mu);
    if (interrupted) return false;
    enterLocked(Phase::kHandling);
    return true;
  }
  void InHandler(bool running) override {
    std::lock_guard lk(state.mu);
    inHandler = running;
    if (!running) enterLocked(Phase::kAnswering);
    // The destructor waits until every connection left is inside its handler; a shutdown watches
    // the answers being written.
    if (running || state.closed) state.cv.notify_all();
  }
  bool Closing() const override { return state.closing.load(); }
  bool EndRequest() override {
    std::lock_guard lk(state.mu);
    if (state.closed) return false;
    enterLocked(Phase::kIdle);
    return true;
  }

  // Shuts the socket down once, so that the connection's thread wakes and ends. Needs state.mu.
  void interruptLocked() {
    if (interrupted) return;
    Socket::Interrupt(sock.fd());
    interrupted = true;
  }

  // Since when the connection has waited on its client without a byte moving: the start of its
  // phase or its last byte, whichever came later. An idle connection waits from its answer's last
  // byte (or its acceptance): its thread marks it idle only afterwards, possibly well after the
  // client has read the answer and other connections have gone idle. Needs state.mu.
  core::SteadyTime stalledSinceLocked() const {
    if (phase == Phase::kIdle) return sock.LastProgress();
    return std::max(phaseSince, sock.LastProgress());
  }

  void enterLocked(Phase p) {
    phase = p;
    phaseSince = core::AwakeClock::now();
  }

  State& state;
  // Used by the connection's thread; interrupted and read from others under state.mu. Its
  // descriptor closes with the last reference to the Conn, which the thread drops after
  // deregistering it, so no other thread can reach a reused descriptor.
  Socket sock;
  Phase phase = Phase::kIdle;   // guarded by state.mu
  core::SteadyTime phaseSince;  // guarded by state.mu: when the phase began
  bool inHandler = false;       // guarded by state.mu
  bool interrupted = false;     // guarded by state.mu: the server shut the socket down
  std::thread thread;           // guarded by state.mu
};

void Server::State::closeLocked(bool hard) {
  if (!closed) {
    closed = true;
    closing.store(true);
    if (wakeWrite >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wakeWrite, &c, 1);
    }
  }
  if (!accepting && listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  // A connection still sending its request is closed like an idle one: nothing is being done for
  // it yet, and a client that stalls mid-request must not hold the stop.
  for (auto& [id, conn] : conns) {
    if (hard || conn->phase == Conn::Phase::kIdle || conn->phase == Conn::Phase::kReading) {
      conn->interruptLocked();
    }
  }
}

std::optional<core::SteadyTime> Server::State::interruptStalledAnswersLocked() {
  auto now = core::AwakeClock::now();
  std::optional<core::SteadyTime> next;
  for (auto& [id, conn] : conns) {
    if (conn->interrupted || conn->phase != Conn::Phase::kAnswering) continue;
    core::SteadyTime due = conn->stalledSinceLocked() + kShutdownStallLimit;
    if (due <= now) {
      conn->interruptLocked();
    } else if (!next || due < *next) {
      next = due;
    }
  }
  return next;
}

bool Server::State::admitLocked() {
  size_t open = 0;
  Conn* victim = nullptr;
  bool victimIdle = false;
  core::SteadyTime victimSince;
  for (auto& [id, conn] : conns) {
    // An interrupted connection is already on its way out.
    if (conn->interrupted) continue;
    ++open;
    if (conn->phase == Conn::Phase::kHandling) continue;
    bool idle = conn->phase == Conn::Phase::kIdle;
    core::SteadyTime since = conn->stalledSinceLocked();
    if (victim == nullptr || (idle && !victimIdle) || (idle == victimIdle && since < victimSince)) {
      victim = conn.get();
      victimIdle = idle;
      victimSince = since;
    }
  }
  if (open < maxConnections) return true;
  if (victim == nullptr) return false;
  victim->interruptLocked();
  return true;
}

void Server::State::cancelRequests() {
  core::CancelFunc cancel;
  {
    std::lock_guard lk(mu);
    cancel = std::move(hardCancel);
  }
  cancel();
}

void Server::State::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu);
    done.swap(finished);
  }
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
}

void Server::State::serve(uint64_t id, const std::shared_ptr<Conn>& conn,
                          core::SteadyTime acceptedAt) {
  std::string peer;
  try {
    peer = PeerAddress(conn->sock.fd());
    auto [ctx, cancel] = core::WithCancel(hardCtx);
    ServeConnection(conn->sock, peer, acceptedAt, ctx, config, *conn);
  } catch (const std::exception& e) {
    logger.Error("http connection failed", {{"remote_addr", peer}, {"error", e.what()}});
  } catch (...) {
    logger.Error("http connection failed", {{"remote_addr", peer}, {"error", "unknown exception"}});
  }
  std::lock_guard done(mu);
  conns.erase(id);
  finished.push_back(std::move(conn->thread));
  cv.notify_all();
  // The socket closes with the thread's reference to conn, once nobody can interrupt its
  // descriptor any more.
}

void Server::State::startConnection(int fd) {
  auto acceptedAt = core::AwakeClock::now();
  std::lock_guard lk(mu);
  // Shutdown came between accept and here, and would not see this connection; or the cap is
  // reached and every connection is inside its handler.
  if (closed || !admitLocked()) {
    ::close(fd);
    return;
  }
  uint64_t id = nextConnId++;
  auto conn = std::make_shared<Conn>(*this, fd, acceptedAt);
  conns.emplace(id, conn);
  // The thread is created under mu so that it is stored in conn before the connection can end
  // and move it to finished.
  try {
    conn->thread = std::thread(
        [self = shared_from_this(), id, conn, acceptedAt] { self->serve(id, conn, acceptedAt); });
  } catch (const std::system_error&) {
    // Out of threads: the client sees its connection closed, as when out of descriptors. The
    // socket closes with conn.
    conns.erase(id);
  }
}

core::Status Server::State::acceptLoop() {
  int listener;
  std::string where;
  {
    std::lock_guard lk(mu);
    listener = listenFd;
    where = boundAddr;
  }
  // Out of descriptors or memory, the loop waits before trying again rather than spinning or
  // giving up, as the condition usually passes when connections close.
  int delayMs = 0;
  // Connections were served since memory was last handed back. Once none has been open for a
  // quiet second, the loop joins their threads and returns the allocator's free memory to the
  // system: a burst of traffic leaves the daemon as small as it was, while requests themselves
  // never pay for trimming.
  bool releaseDue = false;
  for (;;) {
    if (closing.load()) return core::Fail(ErrServerClosed());
    pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int ready = ::poll(fds, 2, releaseDue ? kQuietBeforeRelease : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Errorf("accept tcp {}: poll: {}", where, core::ErrnoText(errno)));
    }
    if (ready == 0) {
      bool quiet;
      {
        std::lock_guard lk(mu);
        quiet = conns.empty();
      }
      if (quiet) {
        reapFinished();
        core::ReleaseFreeMemory();
        releaseDue = false;
      }
      continue;
    }
    if (fds[1].revents != 0) continue;  // closing was set before the wake-up was written
    int fd = AcceptConnection(listener);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
        pollfd wake{wakeRead, POLLIN, 0};
        ::poll(&wake, 1, delayMs);
        continue;
      }
      return core::Fail(core::Errorf("accept tcp {}: {}", where, core::ErrnoText(err)));
    }
    delayMs = 0;
    releaseDue = true;
    startConnection(fd);
    reapFinished();
  }
}

Server::Server(std::string addr, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(addr), std::move(handler), options)) {}

Server::Server(std::string addr, Handler handler, std::chrono::nanoseconds headerTimeout)
    : Server(std::move(addr), std::move(handler), [&] {
        ServerOptions options;
        options.headerTimeout = headerTimeout;
        return options;
      }()) {}

Server::~Server() {
  State& st = *state_;
  {
    std::unique_lock lk(st.mu);
    st.closeLocked(true);
  }
  st.cancelRequests();
  // Interrupted connections end promptly; those inside the handler are left to finish on their
  // own (their threads hold the state), since waiting could hang the end of the process.
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] {
    if (st.accepting) return false;
    return std::all_of(st.conns.begin(), st.conns.end(),
                       [](const auto& entry) { return entry.second->inHandler; });
  });
  for (auto& [id, conn] : st.conns) {
    if (conn->thread.joinable()) conn->thread.detach();
  }
  lk.unlock();
  st.reapFinished();
}

core::Status Server::Listen() {
  State& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return core::Fail(ErrServerClosed());
    if (st.listenFd >= 0)
      return core::Fail(core::Errorf("listen tcp {}: already listening", st.addr));
    if (st.wakeRead < 0) {
      return core::Fail(core::Errorf("listen tcp {}: {}", st.addr, st.pipeError));
    }
  }
  auto listener = ListenTCP(st.addr);
  if (!listener) return core::Fail(listener.error());
  std::lock_guard lk(st.mu);
  if (st.closed || st.listenFd >= 0) {
    ::close(listener->fd);
    return core::Fail(st.closed ? ErrServerClosed()
                                : core::Errorf("listen tcp {}: already listening", st.addr));
  }
  st.listenFd = listener->fd;
  st.boundAddr = listener->addr;
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lk(state_->mu);
  return state_->boundAddr.empty() ? state_->addr : state_->boundAddr;
}

size_t Server::IdleConnections() const {
  std::lock_guard lk(state_->mu);
  size_t idle = 0;
  for (const auto& [id, conn] : state_->conns) {
    if (!conn->interrupted && conn->phase == State::Conn::Phase::kIdle) ++idle;
  }
  return idle;
}

int Server::Port() const {
  std::lock_guard lk(state_->mu);
  const std::string& a = state_->boundAddr;
  size_t colon = a.rfind(':');
  if (a.empty() || colon == std::string::npos) return 0;
  return std::stoi(a.substr(colon + 1));
}

core::Status Server::Serve() {
  // The loop keeps the state alive by itself, so a Server destroyed meanwhile only wakes it.
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) return core::Fail(ErrServerClosed());
    if (st->listenFd < 0) return core::Fail(core::Errorf("serve {}: not listening", st->addr));
    if (st->accepting) return core::Fail(core::Errorf("serve {}: already serving", st->addr));
    st->accepting = true;
  }
  core::Status result = st->acceptLoop();
  {
    std::lock_guard lk(st->mu);
    ::close(st->listenFd);
    st->listenFd = -1;
    st->accepting = false;
    st->cv.notify_all();
  }
  st->reapFinished();
  return result;
}

core::Status Server::ListenAndServe() {
  if (auto listened = Listen(); !listened) return listened;
  return Serve();
}

core::Status Server::Shutdown(const core::Context& ctx) {
  State& st = *state_;
  bool ctxEnded = false;
  // The flag is set by the context's callback, which runs on this thread when ctx has already
  // ended, so the subscription is made before taking mu and outlives the lock below.
  core::Subscription wake = ctx.OnDone([&] {
    std::lock_guard lk(st.mu);
    ctxEnded = true;
    st.cv.notify_all();
  });
  {
    std::unique_lock lk(st.mu);
    st.closeLocked(false);
    while (!(st.conns.empty() && !st.accepting) && !ctxEnded) {
      if (auto next = st.interruptStalledAnswersLocked()) {
        st.cv.wait_until(lk, *next);
      } else {
        st.cv.wait(lk);
      }
    }
    if (!st.conns.empty() || st.accepting) {
      lk.unlock();
      st.cancelRequests();
      return core::Fail(ctx.Err().value_or(core::ErrCanceled()));
    }
  }
  st.reapFinished();
  return {};
}

}  // namespace lurvik::http
