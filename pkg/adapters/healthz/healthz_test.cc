#include "pkg/adapters/healthz/healthz.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pgvaulter::adapters::healthz {
namespace {

using namespace std::chrono_literals;
namespace context = lib::context;

constexpr int kTimeoutMs = 5000;  // bound on every read from the server

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

struct reply {
  std::string statusLine;
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
};

// client is a plain TCP connection speaking raw HTTP.
class client {
 public:
  // connect returns 0 or the errno of connect.
  int connect(int port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
    return 0;
  }
  ~client() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // fill reads more bytes into buf_; false on end of stream, error or timeout.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // read returns the next reply; a reply to HEAD carries no body.
  std::optional<reply> read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    reply r;
    std::string head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t eol = head_.find("\r\n");
    r.statusLine = head_.substr(0, eol);
    while (eol != std::string::npos) {
      std::size_t next = head_.find("\r\n", eol + 2);
      std::string line = head_.substr(eol + 2, next == std::string::npos ? next : next - eol - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header[name] = value;
      eol = next;
    }
    std::size_t len = 0;
    if (!head && r.header.count("content-length")) len = std::stoul(r.header["content-length"]);
    while (buf_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // closedByPeer reports whether the server ends the connection with
  // nothing more to read.
  bool closedByPeer(int timeoutMs = kTimeoutMs) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[1];
    return ::recv(fd_, tmp, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// kGet is a plain HTTP/1.1 health check that keeps the connection open.
const std::string kGet = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// ask connects cl to port, sends request and reads one reply; nullopt when
// the connection failed or no reply came. cl stays connected for more.
std::optional<reply> ask(client& cl, int port, const std::string& request, bool head = false) {
  const int err = cl.connect(port);
  EXPECT_EQ(err, 0);
  if (err != 0) return std::nullopt;
  cl.send(request);
  return cl.read(head);
}

// serving is a server started on a free port, served on a thread.
struct serving {
  ServerPtr server;
  int port = 0;
  std::future<Error> result;

  serving() {
    auto s = New(0);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (!s) return;
    server = *s;
    port = portOf(server->Addr());
    result = std::async(std::launch::async, [srv = server] { return srv->Start(); });
  }
  ~serving() {
    if (server && result.valid()) {
      (void)server->Stop(context::Background());
      result.wait();
    }
  }
};

TEST(HealthzTest, Replies) {
  serving s;
  ASSERT_TRUE(s.server);
  struct Case {
    const char* name;
    std::string request;
    bool head;
    const char* statusLine;
    const char* body;
  };
  const std::string hdr = " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  const Case cases[] = {
      {"GET", "GET /healthz" + hdr + "\r\n", false, "HTTP/1.1 200 OK", ""},
      {"HEAD", "HEAD /healthz" + hdr + "\r\n", true, "HTTP/1.1 200 OK", ""},
      {"POST with body", "POST /healthz" + hdr + "Content-Length: 3\r\n\r\nabc", false,
       "HTTP/1.1 200 OK", ""},
      {"chunked body",
       "PUT /healthz" + hdr + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       "HTTP/1.1 200 OK", ""},
      {"any method", "BREW /healthz" + hdr + "\r\n", false, "HTTP/1.1 200 OK", ""},
      {"query", "GET /healthz?verbose=1&x=%zz" + hdr + "\r\n", false, "HTTP/1.1 200 OK", ""},
      {"percent-encoded", "GET /health%7a" + hdr + "\r\n", false, "HTTP/1.1 200 OK", ""},
      {"absolute form", "GET http://127.0.0.1/healthz" + hdr + "\r\n", false, "HTTP/1.1 200 OK",
       ""},
      {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK", ""},
      {"trailing slash", "GET /healthz/" + hdr + "\r\n", false, "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"capitals", "GET /HEALTHZ" + hdr + "\r\n", false, "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"root", "GET /" + hdr + "\r\n", false, "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"encoded slash", "GET /healthz%2F" + hdr + "\r\n", false, "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"HEAD other path", "HEAD /metrics" + hdr + "\r\n", true, "HTTP/1.1 404 Not Found", ""},
      {"HTTP/1.0 other path", "POST /x HTTP/1.0\r\n\r\n", false, "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl;
    auto r = ask(cl, s.port, c.request, c.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(r->header.count("date"));
    if (std::string(c.statusLine).find("404") != std::string::npos) {
      EXPECT_EQ(r->header["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r->header["x-content-type-options"], "nosniff");
      EXPECT_EQ(r->header["content-length"], "19");
    } else {
      EXPECT_FALSE(r->header.count("content-type"));
      EXPECT_FALSE(r->header.count("x-content-type-options"));
      EXPECT_EQ(r->header["content-length"], "0");
    }
    EXPECT_TRUE(cl.closedByPeer());
  }
}

TEST(HealthzTest, MalformedRequestsGetAnErrorAndClose) {
  serving s;
  ASSERT_TRUE(s.server);
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  const Case cases[] = {
      {"bad escape", "GET /health%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not a request", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl;
    auto r = ask(cl, s.port, c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_EQ(r->header["connection"], "close");
    EXPECT_TRUE(cl.closedByPeer());
  }
  // The server still answers afterwards.
  client cl;
  auto r = ask(cl, s.port, kGet);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
}

TEST(HealthzTest, KeepAliveAndPipelining) {
  serving s;
  ASSERT_TRUE(s.server);
  client cl;
  auto first = ask(cl, s.port, kGet);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(first->header.count("connection"));

  // Two requests in one write, answered in order on the same connection.
  cl.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto second = cl.read();
  auto third = cl.read(true);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(second->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(second->body, "404 page not found\n");
  EXPECT_EQ(third->statusLine, "HTTP/1.1 200 OK");

  // An HTTP/1.0 client that asks for keep-alive gets it.
  client old;
  auto r = ask(old, s.port, "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header["connection"], "keep-alive");
  old.send("GET /healthz HTTP/1.0\r\n\r\n");
  r = old.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(old.closedByPeer());

  // A client that announces its body with Expect gets the go-ahead first.
  client exp;
  ASSERT_EQ(exp.connect(s.port), 0);
  exp.send(
      "POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto cont = exp.read();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  exp.send("hello");
  auto fin = exp.read();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->statusLine, "HTTP/1.1 200 OK");
}

// A client that leaves without reading its replies must not take the
// server down (no SIGPIPE) nor leave it unable to serve others.
TEST(HealthzTest, ClientGoneBeforeReplies) {
  serving s;
  ASSERT_TRUE(s.server);
  {
    client gone;
    ASSERT_EQ(gone.connect(s.port), 0);
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
    gone.send(many);
  }
  std::this_thread::sleep_for(50ms);
  client cl;
  auto r = ask(cl, s.port, kGet);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
}

// During Stop's pause the endpoint answers 503 on open connections and new
// ones; once Stop returns, connections are refused and Start has returned
// the closed result.
TEST(HealthzTest, StopWindowThenRefusal) {
  serving s;
  ASSERT_TRUE(s.server);
  client idle;
  ASSERT_TRUE(ask(idle, s.port, kGet).has_value());

  auto t0 = std::chrono::steady_clock::now();
  auto stopped =
      std::async(std::launch::async, [&] { return s.server->Stop(context::Background()); });
  std::optional<reply> r;
  for (int i = 0; i < 1000; ++i) {
    client cl;
    r = ask(cl, s.port, kGet);
    ASSERT_TRUE(r.has_value());
    if (r->statusLine != "HTTP/1.1 200 OK") break;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header["content-length"], "0");

  Error err = stopped.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  Error served = s.result.get();
  EXPECT_TRUE(lib::errors::Is(served, ErrServerClosed));
  EXPECT_EQ(served.Message(), "http: Server closed");

  EXPECT_TRUE(idle.closedByPeer());  // the idle keep-alive connection was closed
  client late;
  EXPECT_EQ(late.connect(s.port), ECONNREFUSED);
  EXPECT_TRUE(lib::errors::Is(s.server->Start(), ErrServerClosed));
}

// However clients behave, Stop and Start end well under a second: a request
// left unfinished is cut after a short grace, idle connections at once.
TEST(HealthzTest, StopIsBoundedWhateverTheClientsDo) {
  serving s;
  ASSERT_TRUE(s.server);
  client slow;
  ASSERT_EQ(slow.connect(s.port), 0);
  // Headers not finished. Stop's pause gives the server ample time to read
  // these bytes, so the connection counts as busy rather than idle.
  slow.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  std::vector<std::unique_ptr<client>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<client>());
    ASSERT_EQ(idle.back()->connect(s.port), 0);
  }

  const auto t0 = std::chrono::steady_clock::now();
  Error err = s.server->Stop(context::Background());
  EXPECT_TRUE(lib::errors::Is(err, ErrRequestsCut)) << err.Message();
  EXPECT_TRUE(lib::errors::Is(s.result.get(), ErrServerClosed));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_TRUE(slow.closedByPeer());
  for (auto& c : idle) EXPECT_TRUE(c->closedByPeer());

  // A context that ends first still gets its own error back.
  serving t;
  ASSERT_TRUE(t.server);
  client slow2;
  ASSERT_EQ(slow2.connect(t.port), 0);
  slow2.send("GET /healthz HTTP/1.1\r\n");
  auto [deadline, cancel] = context::WithTimeout(context::Background(), 150ms);
  err = t.server->Stop(deadline);
  EXPECT_TRUE(lib::errors::Is(err, context::ErrDeadlineExceeded)) << err.Message();
  EXPECT_TRUE(lib::errors::Is(t.result.get(), ErrServerClosed));
  EXPECT_TRUE(slow2.closedByPeer());
  cancel();
}

// A request that does not arrive in full, and a keep-alive connection that
// sends nothing more, are closed after a few seconds.
TEST(HealthzTest, SlowAndIdleConnectionsTimeOut) {
  serving s;
  ASSERT_TRUE(s.server);
  client partial, idle, kept;
  ASSERT_EQ(partial.connect(s.port), 0);
  ASSERT_EQ(idle.connect(s.port), 0);
  ASSERT_EQ(kept.connect(s.port), 0);
  partial.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  kept.send(kGet);
  auto r = kept.read();
  ASSERT_TRUE(r.has_value());
  const auto t0 = std::chrono::steady_clock::now();
  for (client* c : {&partial, &idle, &kept}) EXPECT_TRUE(c->closedByPeer(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

// Beyond MaxConnections the oldest connection that has not sent a request
// makes room, so connections held open by one process do not keep a health
// check out. Clients already served keep their connections; when no
// connection can make room, a new one is closed.
TEST(HealthzTest, ConnectionLimit) {
  serving s;
  ASSERT_TRUE(s.server);
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < 3 * MaxConnections; ++i) {
    held.push_back(std::make_unique<client>());
    ASSERT_EQ(held.back()->connect(s.port), 0);
  }
  client probe;
  auto r = ask(probe, s.port, kGet);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  // The oldest were closed to make room.
  for (int i = 0; i < 2 * MaxConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(held[i]->closedByPeer());
  }
  held.clear();

  // Every slot held by a served keep-alive client or a request in
  // progress: a new connection is closed, the others go on.
  std::vector<std::unique_ptr<client>> busy;
  for (int i = 0; i < MaxConnections; ++i) {
    busy.push_back(std::make_unique<client>());
    ASSERT_EQ(busy.back()->connect(s.port), 0);
    if (i % 2 == 0) {
      busy.back()->send(kGet);
      ASSERT_TRUE(busy.back()->read().has_value());
    } else {
      busy.back()->send("GET /healthz HTTP/1.1\r\n");
    }
  }
  std::this_thread::sleep_for(100ms);
  client extra;
  ASSERT_EQ(extra.connect(s.port), 0);
  EXPECT_TRUE(extra.closedByPeer());
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    busy[i]->send(i == 0 ? kGet : "Host: x\r\n\r\n");
    r = busy[i]->read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  }
}

// Request heads with bare LF line ends, as from printf ... | nc, are read
// like CRLF ones.
TEST(HealthzTest, BareLineFeeds) {
  serving s;
  ASSERT_TRUE(s.server);
  struct Case {
    const char* name;
    const char* request;
    const char* statusLine;
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET /healthz HTTP/1.0\n\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1 with host", "GET /healthz HTTP/1.1\nHost: x\nConnection: close\n\n",
       "HTTP/1.1 200 OK"},
      {"mixed", "GET /nope HTTP/1.1\r\nHost: x\nConnection: close\r\n\n", "HTTP/1.1 404 Not Found"},
      {"no host", "GET /healthz HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl;
    auto r = ask(cl, s.port, c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_TRUE(cl.closedByPeer());
  }
}

TEST(HealthzTest, StopWithContextAlreadyDone) {
  for (bool inProgress : {false, true}) {
    SCOPED_TRACE(inProgress ? "request in progress" : "no request");
    serving s;
    ASSERT_TRUE(s.server);
    client cl;
    ASSERT_EQ(cl.connect(s.port), 0);
    if (inProgress) {
      cl.send("GET /");
    }
    auto [done, cancel] = context::WithCancel(context::Background());
    cancel();
    auto t0 = std::chrono::steady_clock::now();
    Error err = s.server->Stop(done);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    if (inProgress) {
      EXPECT_TRUE(lib::errors::Is(err, context::ErrCanceled)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(HealthzTest, StopBeforeStart) {
  auto s = New(0);
  ASSERT_TRUE(s.has_value());
  int port = portOf((*s)->Addr());
  EXPECT_FALSE((*s)->Stop(context::Background()));
  client cl;
  EXPECT_EQ(cl.connect(port), ECONNREFUSED);
  EXPECT_TRUE(lib::errors::Is((*s)->Start(), ErrServerClosed));
}

TEST(HealthzTest, BindsLoopbackOnly) {
  serving s;
  ASSERT_TRUE(s.server);
  EXPECT_NE(s.port, 0);
  EXPECT_EQ(s.server->Addr(), "127.0.0.1:" + std::to_string(s.port));
  client other;
  EXPECT_EQ(other.connect(s.port, "127.0.0.2"), ECONNREFUSED);
}

TEST(HealthzTest, NewFailures) {
  auto first = New(0);
  ASSERT_TRUE(first.has_value());
  int port = portOf((*first)->Addr());

  // A port some other socket listens on, without SO_REUSEADDR.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int otherPort = ntohs(sa.sin_port);

  struct Case {
    int port;
    std::string message;
  };
  const Case cases[] = {
      {port, "failed to create listener: listen tcp 127.0.0.1:" + std::to_string(port) +
                 ": bind: Address already in use"},
      {otherPort, "failed to create listener: listen tcp 127.0.0.1:" + std::to_string(otherPort) +
                      ": bind: Address already in use"},
      {-1, "failed to create listener: listen tcp 127.0.0.1:-1: invalid port"},
      {65536, "failed to create listener: listen tcp 127.0.0.1:65536: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto s = New(c.port);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_TRUE(s.error().Cause());
  }
  ::close(other);
}

// Registered paths answer GET and HEAD through their handler on their exact
// path only, refuse other methods, and leave "/healthz" and unknown paths as
// they were.
TEST(HealthzTest, RegisteredRoutes) {
  auto made = New(0);
  ASSERT_TRUE(made.has_value());
  ServerPtr server = *made;
  std::atomic<int> calls{0};
  server->Handle("/metrics", [&calls] {
    ++calls;
    return Server::Route{200, "text/plain; version=0.0.4", "up 1\n"};
  });
  server->Handle("/readyz", [] { return Server::Route{503, "", "not ready\n"}; });
  server->Handle("/stale", [] { return Server::Route{503, "text/plain", "stale\n"}; });
  server->Handle("/broken", []() -> Server::Route { throw std::runtime_error("no memory"); });
  auto result = std::async(std::launch::async, [server] { return server->Start(); });
  const int port = portOf(server->Addr());

  struct Case {
    const char* name;
    std::string request;
    bool head;
    const char* statusLine;
    const char* contentType;  // nullptr: no such header
    const char* body;
  };
  const std::string hdr = " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"GET", "GET /metrics" + hdr, false, "HTTP/1.1 200 OK", "text/plain; version=0.0.4",
       "up 1\n"},
      {"GET with query", "GET /metrics?x=1" + hdr, false, "HTTP/1.1 200 OK",
       "text/plain; version=0.0.4", "up 1\n"},
      {"HEAD", "HEAD /metrics" + hdr, true, "HTTP/1.1 200 OK", "text/plain; version=0.0.4", ""},
      {"handler status", "GET /stale" + hdr, false, "HTTP/1.1 503 Service Unavailable",
       "text/plain", "stale\n"},
      {"handler without content type", "GET /readyz" + hdr, false,
       "HTTP/1.1 503 Service Unavailable", nullptr, "not ready\n"},
      {"POST", "POST /metrics" + hdr, false, "HTTP/1.1 405 Method Not Allowed",
       "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"trailing slash", "GET /metrics/" + hdr, false, "HTTP/1.1 404 Not Found",
       "text/plain; charset=utf-8", "404 page not found\n"},
      {"healthz untouched", "GET /healthz" + hdr, false, "HTTP/1.1 200 OK", nullptr, ""},
      {"healthz takes any method", "POST /healthz" + hdr, false, "HTTP/1.1 200 OK", nullptr, ""},
      {"handler throws", "GET /broken" + hdr, false, "HTTP/1.1 500 Internal Server Error",
       "text/plain; charset=utf-8", "500 internal server error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl;
    auto r = ask(cl, port, c.request, c.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_EQ(r->body, c.body);
    if (c.contentType) {
      EXPECT_EQ(r->header["content-type"], c.contentType);
    } else {
      EXPECT_FALSE(r->header.count("content-type"));
    }
    if (std::string(c.statusLine).find("405") != std::string::npos) {
      EXPECT_EQ(r->header["allow"], "GET, HEAD");
    }
  }
  EXPECT_EQ(calls.load(), 3);  // the refused POST never reached the handler
  EXPECT_FALSE(server->Stop(context::Background()));
  EXPECT_TRUE(lib::errors::Is(result.get(), ErrServerClosed));
}

}  // namespace
}  // namespace pgvaulter::adapters::healthz
