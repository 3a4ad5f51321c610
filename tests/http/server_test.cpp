#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/awake_clock.h"

namespace lurvik::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A short header time-out keeps the time-out tests quick; every wait on the server is bounded by
// kGuard instead, far above anything a correct server needs.
constexpr auto kHeaderTimeout = 300ms;
constexpr auto kGuard = 10s;

struct RawResponse {
  std::string statusLine;
  Headers headers;
  std::string body;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A blocking HTTP/1.1 client over a raw socket, so that tests control every byte on the wire.
// Reads give up after kGuard, which a test reports as a failure rather than hanging.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{static_cast<time_t>(std::chrono::seconds(kGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; a HEAD answer has no body whatever its Content-Length says. nullopt when
  // the connection ended or nothing came within kGuard.
  std::optional<RawResponse> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse res;
    std::string_view text = std::string_view(buf_).substr(0, end + 2);
    size_t eol = text.find("\r\n");
    res.statusLine = std::string(text.substr(0, eol));
    text.remove_prefix(eol + 2);
    while (!text.empty()) {
      eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      res.headers.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    buf_.erase(0, end + 4);
    std::string_view declared = res.headers.Get("Content-Length");
    size_t length = head || declared.empty() ? 0 : std::stoul(std::string(declared));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    res.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return res;
  }

  // Sends a GET for path and returns the answer's body, or "(no answer)".
  std::string BodyOf(std::string_view path) {
    Send(get(path));
    auto res = Read();
    return res ? res->body : "(no answer)";
  }

  // True when at least one byte of an answer arrives within kGuard; it is kept for Read.
  bool ReceivesSomething() { return fill(); }

  // True when the server ends the connection (an orderly end or a reset) before kGuard passes
  // and before sending anything more.
  bool ServerCloses() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// The server's log lines at every level, which a test can wait for.
class LogCapture {
 public:
  core::Logger Logger() {
    return core::Logger(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
        },
        core::Level::kDebug);
  }

  // True when a line containing text is written within kGuard.
  bool WaitFor(std::string_view text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A server on a free port of 127.0.0.1, serving on a thread of its own until the test ends.
class ServerFixture : public ::testing::Test {
 protected:
  static ServerOptions Options(size_t maxConnections = kMaxConnections,
                               std::chrono::nanoseconds idleTimeout = kIdleTimeout,
                               std::chrono::nanoseconds progressTimeout = kProgressTimeout) {
    ServerOptions options;
    options.headerTimeout = kHeaderTimeout;
    options.idleTimeout = idleTimeout;
    options.progressTimeout = progressTimeout;
    options.maxConnections = maxConnections;
    return options;
  }

  void Start(Handler handler, ServerOptions options = Options()) {
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(handler), std::move(options));
    auto listened = server_->Listen();
    ASSERT_TRUE(listened) << listened.error().Message();
    port_ = server_->Port();
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
    EXPECT_TRUE(server_->Shutdown(ctx));
    auto served = served_.get();
    EXPECT_TRUE(!served && served.error().Is(ErrServerClosed())) << core::ErrorText(served);
  }

  // Waits until n connections wait for their next request. A client may read its answer before
  // the server has marked the connection idle, and which connection the cap closes depends on it.
  bool WaitForIdle(size_t n) {
    for (auto until = lurvik::core::AwakeClock::now() + kGuard;
         lurvik::core::AwakeClock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      if (server_->IdleConnections() == n) return true;
    }
    return false;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<core::Status> served_;
};

TEST_F(ServerFixture, RequestAndResponseCrossTheWireIntact) {
  std::mutex mu;
  std::vector<Request> seen;
  Start([&](const Request& req) {
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    Response res{201,
                 {{"Allow", "GET"}, {"Allow", "POST"}, {"Content-Type", "text/plain"}},
                 "got " + req.body};
    return res;
  });

  RawClient c(port_);
  c.Send(
      "POST /jobs/a%20b?x=1&y=%20 HTTP/1.1\r\nHost: test\r\nX-Multi: one\r\nx-multi: two\r\n"
      "Content-Length: 5\r\n\r\nhello");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 201 Created");
  EXPECT_THAT(res->headers.Values("Allow"), ElementsAre("GET", "POST"));
  EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(res->headers.Get("Content-Length"), "9");
  EXPECT_THAT(std::string(res->headers.Get("Date")), ::testing::EndsWith(" GMT"));
  EXPECT_FALSE(res->headers.Has("Connection"));
  EXPECT_EQ(res->body, "got hello");

  // HEAD announces the length of the body it leaves out; the next answer on the same connection
  // proves that nothing else followed the header.
  c.Send("HEAD /h HTTP/1.1\r\nHost: test\r\n\r\n" + get("/after"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(head->headers.Get("Content-Length"), "4");
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(after->body, "got ");

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  const Request& post = seen[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/jobs/a%20b?x=1&y=%20");
  EXPECT_EQ(post.path, "/jobs/a b");
  EXPECT_EQ(post.rawQuery, "x=1&y=%20");
  EXPECT_THAT(post.headers.Values("X-MULTI"), ElementsAre("one", "two"));
  EXPECT_EQ(post.headers.Get("host"), "test");
  EXPECT_EQ(post.body, "hello");
  EXPECT_THAT(post.remoteAddr, StartsWith("127.0.0.1:"));
  EXPECT_FALSE(post.context.Done());
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[2].path, "/after");
}

TEST_F(ServerFixture, KeepAliveConnectionServesRequestsInTurnAndPipelined) {
  std::mutex mu;
  std::set<std::string> peers;
  Start([&](const Request& req) {
    std::lock_guard lk(mu);
    peers.insert(req.remoteAddr);
    return Response{200, {}, req.path};
  });

  RawClient c(port_);
  for (std::string path : {"/1", "/2", "/3"}) {
    c.Send(get(path));
    auto res = c.Read();
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->body, path);
  }
  c.Send(get("/4") + get("/5"));
  for (std::string path : {"/4", "/5"}) {
    auto res = c.Read();
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->body, path);
  }
  // A client that asks to close gets its answer and then the end of the connection.
  c.Send(get("/6", "Connection: close\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ServerCloses());

  std::lock_guard lk(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(ServerFixture, TheHeaderTimeOutCoversOnlyTheHeader) {
  Start([](const Request& req) { return Response{200, {}, req.body}; });

  RawClient idle(port_);
  idle.Send(get("/first"));
  ASSERT_TRUE(idle.Read());

  RawClient stalled(port_);
  stalled.Send("GET /slow HTTP/1.1\r\nHost: te");
  RawClient silent(port_);
  RawClient slowBody(port_);
  slowBody.Send("POST /b HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nab");

  EXPECT_TRUE(stalled.ServerCloses());
  EXPECT_TRUE(silent.ServerCloses());

  // The header time-out has passed for the kept-alive connection too, idle since its answer, and
  // for the body that is still arriving; neither is held to it.
  idle.Send(get("/second"));
  auto second = idle.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->statusLine, "HTTP/1.1 200 OK");
  slowBody.Send("cd");
  auto body = slowBody.Read();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "abcd");
}

TEST_F(ServerFixture, UnreadableRequestsAreRefusedAndTheConnectionCloses) {
  std::atomic<int> calls = 0;
  Start([&](const Request&) {
    ++calls;
    return Response{};
  });
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", get("/a%zz"), "HTTP/1.1 400 Bad Request"},
      {"bad content length", get("/", "Content-Length: x\r\n"), "HTTP/1.1 400 Bad Request"},
      {"header too large", get("/", "X-Big: " + std::string(Server::kMaxHeaderBytes, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Beyond what the parser can store in one field: refused like any oversized header, never
      // an exception that ends the process.
      {"field value of 70000 bytes", get("/", "X-Big: " + std::string(70000, 'v') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name of 70000 bytes", get("/", std::string(70000, 'n') + ": v\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"target of 70000 bytes", get("/" + std::string(70000, 't')),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(Server::kMaxBodyBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    RawClient client(port_);
    client.Send(c.request);
    auto res = client.Read();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->statusLine, c.statusLine) << c.name;
    EXPECT_EQ(res->headers.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client.ServerCloses()) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);

  RawClient fine(port_);
  fine.Send(get("/"));
  auto res = fine.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ServerFixture, AHandlerFaultIsAnswered500AndTheServerGoesOn) {
  Start([](const Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/bad-status") return Response{42, {}, ""};
    return Response{200, {}, "ok"};
  });
  for (std::string path : {"/throw", "/bad-status"}) {
    RawClient c(port_);
    c.Send(get(path));
    auto res = c.Read();
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->statusLine, "HTTP/1.1 500 Internal Server Error") << path;
    EXPECT_EQ(res->body, "") << path;
    EXPECT_TRUE(c.ServerCloses()) << path;
  }
  RawClient c(port_);
  c.Send(get("/"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Start([](const Request& req) { return Response{200, {}, req.body}; });
  RawClient c(port_);
  c.Send("PUT /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto interim = c.Read(/*head=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  c.Send("abc");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "abc");
}

// A handler that reports when it has started and then waits for the test to let it go, or for
// its request's context to end.
struct BlockingHandler {
  // Counts down once per "/block" request that started.
  explicit BlockingHandler(std::ptrdiff_t blocked = 1) : entered(blocked) {}

  std::latch entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sawContextEnd = false;

  // Whether the handler sees its context end within kGuard.
  bool ContextEnds() {
    auto until = lurvik::core::AwakeClock::now() + kGuard;
    while (!sawContextEnd && lurvik::core::AwakeClock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return sawContextEnd;
  }

  Handler AsHandler() {
    return [this](const Request& req) {
      if (req.path != "/block") return Response{200, {}, "quick " + req.path};
      entered.count_down();
      while (released.wait_for(5ms) != std::future_status::ready) {
        if (req.context.Done()) {
          sawContextEnd = true;
          break;
        }
      }
      return Response{200, {}, "done"};
    };
  }
};

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndWaitsForTheRequestInProgress) {
  BlockingHandler blocking;
  Start(blocking.AsHandler());

  RawClient idle(port_);
  idle.Send(get("/"));
  ASSERT_TRUE(idle.Read());
  RawClient busy(port_);
  busy.Send(get("/block"));
  blocking.entered.wait();

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(ctx); });
  EXPECT_TRUE(idle.ServerCloses());
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);

  blocking.release.set_value();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_TRUE(busy.ServerCloses());
  auto stopped = shutdown.get();
  EXPECT_TRUE(stopped) << core::ErrorText(stopped);
  EXPECT_FALSE(blocking.sawContextEnd);

  // Nothing listens any more, and the server will not listen again.
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
  auto again = server_->ListenAndServe();
  EXPECT_TRUE(!again && again.error().Is(ErrServerClosed()));
}

TEST_F(ServerFixture, ShutdownOverBudgetFailsWithTheDeadlineAndEndsTheRequestContext) {
  BlockingHandler blocking;
  Start(blocking.AsHandler());
  RawClient busy(port_);
  busy.Send(get("/block"));
  blocking.entered.wait();

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
  auto stopped = server_->Shutdown(ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::ErrDeadlineExceeded())) << stopped.error().Message();

  // The abandoned request learns of it through its context and still gets its answer.
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_TRUE(blocking.sawContextEnd);
  blocking.release.set_value();
}

TEST_F(ServerFixture, ShutdownClosesConnectionsStillSendingARequestAtOnce) {
  BlockingHandler blocking;
  Start(blocking.AsHandler());
  RawClient stalledBody(port_);
  stalledBody.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npart");
  RawClient stalledHeader(port_);
  stalledHeader.Send("GET /x HTTP/1.1\r\nHost: t\r\nX-Half: ");
  // Connections are accepted in order, so once a later one is answered the stalled ones are being
  // served.
  RawClient probe(port_);
  probe.Send(get("/"));
  ASSERT_TRUE(probe.Read());

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
  auto stopped = server_->Shutdown(ctx);
  EXPECT_TRUE(stopped) << core::ErrorText(stopped);
  EXPECT_TRUE(stalledBody.ServerCloses());
  EXPECT_TRUE(stalledHeader.ServerCloses());
  EXPECT_TRUE(probe.ServerCloses());
}

TEST_F(ServerFixture, TheConnectionCapClosesTheOldestIdleOrRefusesWhenAllAreBusy) {
  BlockingHandler blocking(2);
  Start(blocking.AsHandler(), Options(/*maxConnections=*/2));

  RawClient oldest(port_);
  oldest.Send(get("/a"));
  ASSERT_TRUE(oldest.Read());
  RawClient newer(port_);
  newer.Send(get("/b"));
  ASSERT_TRUE(newer.Read());
  ASSERT_TRUE(WaitForIdle(2));

  // A third connection takes the place of the one idle the longest.
  RawClient third(port_);
  third.Send(get("/c"));
  auto res = third.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "quick /c");
  EXPECT_TRUE(oldest.ServerCloses());
  newer.Send(get("/b2"));
  res = newer.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "quick /b2");

  // With both connections busy there is nothing to give way: a new one is closed at once.
  newer.Send(get("/block"));
  third.Send(get("/block"));
  blocking.entered.wait();
  RawClient refused(port_);
  EXPECT_TRUE(refused.ServerCloses());

  blocking.release.set_value();
  for (RawClient* c : {&newer, &third}) {
    res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "done");
  }
  RawClient later(port_);
  later.Send(get("/d"));
  res = later.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "quick /d");
}

TEST_F(ServerFixture, AKeptAliveConnectionIsClosedAfterTheIdleTimeOut) {
  Start(
      [](const Request& req) {
        return Response{200, {}, req.path};
      },
      Options(kMaxConnections, /*idleTimeout=*/200ms));
  RawClient c(port_);
  c.Send(get("/"));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.ServerCloses());
}

// An answer far larger than the socket buffers of both ends hold together, so that a client that
// stops reading it stalls the server's writes.
Handler withBigAnswer(Handler next) {
  auto big = std::make_shared<const std::string>(32 << 20, 'x');
  return [big, next = std::move(next)](const Request& req) {
    if (req.path == "/big") return Response{200, {}, *big};
    return next(req);
  };
}

TEST_F(ServerFixture, ABodyOrAnswerThatStopsMovingEndsTheConnection) {
  LogCapture log;
  ServerOptions options = Options(kMaxConnections, kIdleTimeout, /*progressTimeout=*/1s);
  options.logger = log.Logger();
  Start(withBigAnswer([](const Request& req) { return Response{200, {}, req.body}; }), options);

  // A body that keeps coming may take longer in all than the time-out.
  constexpr int kPieces = 50;
  RawClient steady(port_);
  steady.Send("POST /steady HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kPieces) +
              "\r\n\r\n");
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(25ms);
    steady.Send("s");
  }
  auto res = steady.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string(kPieces, 's'));

  // A body that stops arriving ends its connection unanswered.
  RawClient stalledBody(port_);
  stalledBody.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npart");
  EXPECT_TRUE(stalledBody.ServerCloses());
  EXPECT_TRUE(log.WaitFor("request body"));

  // So does an answer that the client stops taking: what it reads afterwards ends short.
  RawClient reader(port_);
  reader.Send(get("/big"));
  ASSERT_TRUE(log.WaitFor("\"answer\""));
  EXPECT_FALSE(reader.Read());
}

// Sends the header of an upload that then stalls, and waits until the server asks for the body:
// from then on the connection waits on its client.
bool startStalledUpload(RawClient& c) {
  c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.Read(/*head=*/true);
  return interim && interim->statusLine == "HTTP/1.1 100 Continue";
}

TEST_F(ServerFixture, AtTheCapAnIdleConnectionGoesFirstThenTheOneStalledLongest) {
  BlockingHandler blocking;
  // The time-outs are far off: only the cap can free these connections.
  ServerOptions options = Options(/*maxConnections=*/3, kIdleTimeout, 60s);
  options.headerTimeout = 60s;
  Start(blocking.AsHandler(), options);
  RawClient older(port_);
  ASSERT_TRUE(startStalledUpload(older));
  RawClient newer(port_);
  ASSERT_TRUE(startStalledUpload(newer));
  // Idle from its acceptance, which comes before that of any later connection.
  RawClient silent(port_);

  // The idle connection gives way, though it is the newest.
  RawClient first(port_);
  EXPECT_EQ(first.BodyOf("/first"), "quick /first");
  EXPECT_TRUE(silent.ServerCloses());

  // With that one inside its handler, the upload stalled the longest gives way next, at once.
  first.Send(get("/block"));
  blocking.entered.wait();
  RawClient second(port_);
  EXPECT_EQ(second.BodyOf("/second"), "quick /second");
  EXPECT_TRUE(older.ServerCloses());

  // The other upload is still being served.
  newer.Send("abcd");
  auto res = newer.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "quick /up");
  blocking.release.set_value();
  res = first.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
}

TEST_F(ServerFixture, AtTheCapAnAnswerItsClientStoppedTakingGivesWay) {
  BlockingHandler blocking;
  Start(withBigAnswer(blocking.AsHandler()), Options(/*maxConnections=*/2, kIdleTimeout, 60s));
  RawClient busy(port_);
  busy.Send(get("/block"));
  blocking.entered.wait();
  RawClient reader(port_);
  reader.Send(get("/big"));
  ASSERT_TRUE(reader.ReceivesSomething());

  RawClient late(port_);
  EXPECT_EQ(late.BodyOf("/late"), "quick /late");
  EXPECT_FALSE(reader.Read());

  blocking.release.set_value();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
}

TEST_F(ServerFixture, ShutdownGivesUpAnAnswerItsClientStoppedTaking) {
  // The progress time-out is beyond the shutdown's budget: the shutdown itself must end it.
  Start(withBigAnswer(NotFoundHandler()), Options(kMaxConnections, kIdleTimeout, 60s));
  RawClient reader(port_);
  reader.Send(get("/big"));
  ASSERT_TRUE(reader.ReceivesSomething());

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
  auto stopped = server_->Shutdown(ctx);
  EXPECT_TRUE(stopped) << core::ErrorText(stopped);
  EXPECT_FALSE(reader.Read());
}

// A temporary file that the test writes and removes.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char name[] = "/tmp/lurvik-body-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(ServerFixture, AFileBodyIsStreamedByteForByte) {
  // Several times the server's chunk, with a tail that fills no chunk, and every byte value.
  std::string content;
  for (size_t i = 0; i < 3 * 64 * 1024 + 4321; ++i) content.push_back(static_cast<char>(i * 7));
  TempFile file(content);
  TempFile shrinking(content);
  Start([&](const Request& req) {
    Response res;
    if (req.path == "/slice") {
      // A part that starts and ends inside the server's chunks.
      res.bodyFile =
          FileBody::Adopt(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC), 70000, 65536 + 10);
      return res;
    }
    res.bodyFile = FileBody::Open(req.path == "/shrinking" ? shrinking.path() : file.path());
    if (req.path == "/shrinking") ::truncate(shrinking.path().c_str(), 1000);
    return res;
  });

  RawClient c(port_);
  c.Send(get("/file"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(res->body == content);
  c.Send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + get("/file"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(content.size()));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == content);
  c.Send(get("/slice"));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == content.substr(70000, 65536 + 10));

  // A file cut short after its length was announced ends the connection early rather than
  // letting the client take the next answer for the rest of this one.
  RawClient cut(port_);
  cut.Send(get("/shrinking"));
  EXPECT_FALSE(cut.Read());

  EXPECT_EQ(FileBody::Open("/nonexistent/file"), nullptr);
  EXPECT_EQ(FileBody::Open("/tmp"), nullptr);
}

TEST(ServerTest, DestroyingTheServerEndsRequestContextsWithoutWaitingForHandlers) {
  // Shared with the handler, whose thread may outlive the server and this test's frame.
  auto blocking = std::make_shared<BlockingHandler>();
  std::optional<RawClient> busy;
  {
    Handler handler = [blocking, h = blocking->AsHandler()](const Request& r) { return h(r); };
    auto server = std::make_unique<Server>("127.0.0.1:0", handler, kHeaderTimeout);
    ASSERT_TRUE(server->Listen());
    auto served = std::async(std::launch::async, [&] { return server->Serve(); });
    RawClient idle(server->Port());
    idle.Send(get("/"));
    ASSERT_TRUE(idle.Read());
    busy.emplace(server->Port());
    busy->Send(get("/block"));
    blocking->entered.wait();
    server.reset();
    EXPECT_TRUE(idle.ServerCloses());
    EXPECT_TRUE(served.get().error().Is(ErrServerClosed()));
  }
  EXPECT_TRUE(busy->ServerCloses());
  EXPECT_TRUE(blocking->ContextEnds());
}

TEST(ServerTest, ListeningOnATakenAddressFails) {
  Server first("127.0.0.1:0", NotFoundHandler());
  ASSERT_TRUE(first.Listen());
  std::string taken = first.Addr();
  EXPECT_THAT(taken, StartsWith("127.0.0.1:"));
  EXPECT_GT(first.Port(), 0);

  Server second(taken, NotFoundHandler());
  auto served = second.ListenAndServe();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_FALSE(served.error().Is(ErrServerClosed()));

  Server malformed("127.0.0.1", NotFoundHandler());
  EXPECT_EQ(core::ErrorText(malformed.Listen()),
            "listen tcp: address 127.0.0.1: missing port in address");
}

TEST(ServerTest, ShutdownBeforeServingMakesServingReturnClosedAtOnce) {
  Server server("127.0.0.1:0", NotFoundHandler());
  ASSERT_TRUE(server.Listen());
  int port = server.Port();
  EXPECT_TRUE(server.Shutdown(core::Context::Background()));
  RawClient c(port);
  EXPECT_FALSE(c.connected());
  auto served = server.Serve();
  EXPECT_TRUE(!served && served.error().Is(ErrServerClosed()));
  auto listened = server.ListenAndServe();
  EXPECT_TRUE(!listened && listened.error().Is(ErrServerClosed()));
}

TEST(ServerTest, AnEmptyHostListensOnEveryInterfaceAndANameOnItsIPv4Address) {
  Server any(":0", NotFoundHandler(), kHeaderTimeout);
  auto listened = any.Listen();
  ASSERT_TRUE(listened) << listened.error().Message();
  EXPECT_THAT(any.Addr(), ::testing::AnyOf(StartsWith("[::]:"), StartsWith("0.0.0.0:")));
  auto served = std::async(std::launch::async, [&] { return any.Serve(); });
  RawClient c(any.Port());
  c.Send(get("/"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_TRUE(any.Shutdown(core::Context::Background()));
  EXPECT_TRUE(served.get().error().Is(ErrServerClosed()));

  Server named("localhost:0", NotFoundHandler());
  ASSERT_TRUE(named.Listen());
  EXPECT_THAT(named.Addr(), StartsWith("127.0.0.1:"));
}

TEST(ServerTest, ListensOnTheIPv6Loopback) {
  Server server("[::1]:0", NotFoundHandler(), kHeaderTimeout);
  if (!server.Listen()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_THAT(server.Addr(), StartsWith("[::1]:"));
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  EXPECT_TRUE(server.Shutdown(core::Context::Background()));
  EXPECT_TRUE(served.get().error().Is(ErrServerClosed()));
}

}  // namespace
}  // namespace lurvik::http
