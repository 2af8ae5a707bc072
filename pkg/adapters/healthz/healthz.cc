#include "pkg/adapters/healthz/healthz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace pgvaulter::adapters::healthz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
namespace errors = lib::errors;

// tcpListener owns the listening socket.
struct tcpListener {
  int fd = -1;
  std::string addr;  // "127.0.0.1:<port>"

  ~tcpListener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

std::string sysError(int err) { return std::error_code(err, std::system_category()).message(); }

// discardBody is a request body that throws its bytes away: the handler
// never looks at bodies, but they must be read to find the next request.
struct discardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// httpDate formats t as an IMF-fixdate, independent of the locale.
std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  (void)std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                      tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
  return buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// requestPath returns the percent-decoded path of a request target, without
// its query; nullopt when the target is not a valid request URI.
std::optional<std::string> requestPath(std::string_view target) {
  if (target == "*") return std::string(target);
  if (!target.starts_with('/')) {
    // absolute-form: scheme "://" authority path
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : target.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    target.remove_prefix(colon + 3);
    std::size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = hexValue(target[i + 1]);
    int lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isTemporaryAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EMFILE || err == ENFILE ||
         err == ENOBUFS || err == ENOMEM || err == EPERM;
}

}  // namespace

// httpServer serves connections accepted from a listener, one thread each,
// and keeps track of them so that a shutdown can close the idle ones and
// wait for the others.
class httpServer : public std::enable_shared_from_this<httpServer> {
 public:
  using Handler = std::function<void(Server::response&, const Server::request&)>;

  explicit httpServer(Handler handler) : handler_(std::move(handler)) {}

  Error Serve(tcpListener& listener);
  Error Shutdown(const lib::context::Context& ctx, tcpListener& listener);
  // Close ends everything at once and waits for the connection threads.
  void Close(tcpListener& listener);

 private:
  struct conn {
    tcp::socket sock;
    bool idle = false;    // guarded by mu_: waiting for the first byte of a request
    bool killed = false;  // guarded by mu_: shut down by Shutdown or Close
    explicit conn(asio::io_context& io) : sock(io) {}
  };

  void serveConn(const std::shared_ptr<conn>& c);
  bool markIdle(conn& c);
  bool markActive(conn& c);
  void closeListenerLocked(tcpListener& listener);
  bool quiescentLocked() const;
  void writeError(conn& c, http::status status);

  const Handler handler_;
  asio::io_context io_;  // only an executor for the sockets; never run
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                           // guarded by mu_
  bool serving_ = false;                          // guarded by mu_
  std::map<conn*, std::shared_ptr<conn>> conns_;  // guarded by mu_
  int threads_ = 0;                               // guarded by mu_: live connection threads
};

void httpServer::closeListenerLocked(tcpListener& listener) {
  if (listener.fd >= 0) {
    ::shutdown(listener.fd, SHUT_RDWR);
    listener.Close();
  }
}

bool httpServer::quiescentLocked() const {
  for (const auto& [p, c] : conns_) {
    if (!c->killed) return false;
  }
  return true;
}

Error httpServer::Serve(tcpListener& listener) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrServerClosed;
    if (serving_) return errors::New("http: Server already serving");
    serving_ = true;
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    std::unique_lock lk(mu_);
    if (closed_) {
      if (fd >= 0) ::close(fd);
      closeListenerLocked(listener);
      serving_ = false;
      cv_.notify_all();
      return ErrServerClosed;
    }
    if (fd < 0) {
      if (isTemporaryAcceptError(err)) {
        // Out of descriptors or memory: wait a little (longer each time) and
        // try again, unless shut down meanwhile.
        if (err != EINTR) {
          backoff = backoff == std::chrono::milliseconds(0)
                        ? std::chrono::milliseconds(5)
                        : std::min(backoff * 2, std::chrono::milliseconds(1000));
          cv_.wait_for(lk, backoff, [&] { return closed_; });
        }
        continue;
      }
      closeListenerLocked(listener);
      serving_ = false;
      cv_.notify_all();
      return errors::New("accept tcp " + listener.addr + ": " + sysError(err));
    }
    backoff = std::chrono::milliseconds(0);
    auto c = std::make_shared<conn>(io_);
    beast::error_code ec;
    c->sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    conns_.emplace(c.get(), c);
    ++threads_;
    lk.unlock();
    try {
      std::jthread([self = shared_from_this(), c] { self->serveConn(c); }).detach();
    } catch (const std::system_error&) {
      lk.lock();
      conns_.erase(c.get());
      --threads_;
      cv_.notify_all();
      lk.unlock();
      beast::error_code ignored;
      c->sock.close(ignored);
    }
  }
}

bool httpServer::markIdle(conn& c) {
  std::lock_guard lk(mu_);
  if (closed_ || c.killed) return false;
  c.idle = true;
  return true;
}

bool httpServer::markActive(conn& c) {
  std::lock_guard lk(mu_);
  c.idle = false;
  return !c.killed;
}

void httpServer::writeError(conn& c, http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  auto reason = http::obsolete_reason(status);
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(reason.data(), reason.size());
  res.content_length(res.body().size());
  beast::error_code ec;
  http::write(c.sock, res, ec);
  // Let the client read the reply before the close: unread input would make
  // the close reset the connection and might destroy the reply in flight.
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{c.sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(c.sock.native_handle(), scratch, sizeof scratch, 0);
    if (n <= 0) break;
  }
}

void httpServer::serveConn(const std::shared_ptr<conn>& c) {
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    if (!markIdle(*c)) break;
    if (buf.size() == 0) {
      std::size_t n = c->sock.read_some(buf.prepare(4096), ec);
      if (ec) break;
      buf.commit(n);
    }
    if (!markActive(*c)) break;

    http::request_parser<discardBody> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(c->sock, buf, parser, ec);
    const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
    if (ec) {
      if (ec == http::error::header_limit) {
        writeError(*c, http::status::request_header_fields_too_large);
      } else if (ec.category() == httpCategory && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        writeError(*c, http::status::bad_request);
      }
      break;
    }
    auto& req = parser.get();
    unsigned version = req.version();  // the parser accepts only 10 and 11
    auto path = requestPath(std::string_view(req.target().data(), req.target().size()));
    if (!path || (version >= 11 && req.find(http::field::host) == req.end())) {
      writeError(*c, http::status::bad_request);
      break;
    }
    if (version >= 11 && beast::iequals(req[http::field::expect], "100-continue") &&
        !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(c->sock, cont, ec);
      if (ec) break;
    }
    if (!parser.is_done()) {
      http::read(c->sock, buf, parser, ec);
      if (ec) {
        if (ec.category() == httpCategory && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
          writeError(*c, http::status::bad_request);
        }
        break;
      }
    }

    Server::response w;
    Server::request r{std::string_view(req.method_string().data(), req.method_string().size()),
                      *path};
    handler_(w, r);

    bool keepAlive = req.keep_alive();
    {
      std::lock_guard lk(mu_);
      if (closed_) keepAlive = false;
    }
    http::response<http::string_body> res{static_cast<http::status>(w.status), 11};
    for (auto& [k, v] : w.header) res.set(k, v);
    res.set(http::field::date, httpDate(std::time(nullptr)));
    if (!keepAlive && version >= 11) res.set(http::field::connection, "close");
    if (keepAlive && version == 10) res.set(http::field::connection, "keep-alive");
    res.content_length(w.body.size());
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(c->sock, sr, ec);
    } else {
      res.body() = std::move(w.body);
      http::write(c->sock, res, ec);
    }
    if (ec) break;
    if (!keepAlive) {
      c->sock.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
  {
    std::lock_guard lk(mu_);
    conns_.erase(c.get());
    cv_.notify_all();
  }
  // Only now, with the connection out of the table that Shutdown walks, may
  // the descriptor be closed and its number reused.
  c->sock.close(ec);
  std::lock_guard lk(mu_);
  --threads_;
  cv_.notify_all();
}

Error httpServer::Shutdown(const lib::context::Context& ctx, tcpListener& listener) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (listener.fd >= 0) {
      // A thread blocked in accept on this socket wakes only through
      // shutdown; it closes the socket itself.
      ::shutdown(listener.fd, SHUT_RDWR);
      if (!serving_) listener.Close();
    }
    for (auto& [p, c] : conns_) {
      if (c->idle && !c->killed) {
        c->killed = true;
        ::shutdown(c->sock.native_handle(), SHUT_RDWR);
      }
    }
    if (quiescentLocked()) return errors::Nil;
  }
  auto self = shared_from_this();
  lib::context::Registration reg = ctx.OnDone([self] {
    std::lock_guard lk(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return quiescentLocked() || ctx.Done(); });
  if (quiescentLocked()) return errors::Nil;
  Error err = ctx.Err();
  lk.unlock();
  return err;
}

void httpServer::Close(tcpListener& listener) {
  std::unique_lock lk(mu_);
  closed_ = true;
  if (listener.fd >= 0) {
    ::shutdown(listener.fd, SHUT_RDWR);
    if (!serving_) listener.Close();
  }
  for (auto& [p, c] : conns_) {
    c->killed = true;
    ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  }
  cv_.wait(lk, [&] { return threads_ == 0 && !serving_; });
}

Server::Server(std::unique_ptr<tcpListener> listener)
    : listener_(std::move(listener)),
      server_(std::make_shared<httpServer>(
          [this](response& w, const request& r) { handleHealthz(w, r); })) {}

Server::~Server() { server_->Close(*listener_); }

Error Server::Start() { return server_->Serve(*listener_); }

Error Server::Stop(const lib::context::Context& ctx) {
  shuttingDown_.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return server_->Shutdown(ctx, *listener_);
}

std::string Server::Addr() const { return listener_->addr; }

void Server::Handle(std::string path, RouteHandler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Server::handleHealthz(response& w, const request& r) const {
  if (r.path == "/healthz") {
    w.status = shuttingDown_.load() ? 503 : 200;
    return;
  }
  if (auto it = routes_.find(r.path); it != routes_.end()) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.status = 405;
      w.header.emplace_back("Allow", "GET, HEAD");
      w.header.emplace_back("Content-Type", "text/plain; charset=utf-8");
      w.body = "405 method not allowed\n";
      return;
    }
    Route got;
    try {
      got = it->second();
    } catch (const std::exception&) {
      // Out of memory while rendering, say: this request fails, not the server.
      got = Route{500, "text/plain; charset=utf-8", "500 internal server error\n"};
    }
    w.status = got.status;
    if (!got.contentType.empty()) w.header.emplace_back("Content-Type", got.contentType);
    w.body = std::move(got.body);
    return;
  }
  w.status = 404;
  w.header.emplace_back("Content-Type", "text/plain; charset=utf-8");
  w.header.emplace_back("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

Result<ServerPtr> New(int port) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto fail = [&](const std::string& what) {
    return errors::Unexpected(
        errors::Wrap("failed to create listener", errors::New("listen tcp " + addr + ": " + what)));
  };
  if (port < 0 || port > 65535) return fail("invalid port");

  auto listener = std::make_unique<tcpListener>();
  listener->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->fd < 0) return fail("socket: " + sysError(errno));
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a port that another socket listens on still cannot be bound.
  int one = 1;
  ::setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail("bind: " + sysError(errno));
  }
  if (::listen(listener->fd, SOMAXCONN) != 0) return fail("listen: " + sysError(errno));
  socklen_t len = sizeof sa;
  if (::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    listener->addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  return ServerPtr(new Server(std::move(listener)));
}

}  // namespace pgvaulter::adapters::healthz
