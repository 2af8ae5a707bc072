#include "pkg/adapters/healthz/healthz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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
#include <vector>

#include "pkg/lib/timefmt/timefmt.h"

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

constexpr auto kIdleTimeout = std::chrono::seconds(5);     // keep-alive wait for a request
constexpr auto kRequestTimeout = std::chrono::seconds(5);  // first byte to last of a request
constexpr auto kWriteTimeout = std::chrono::seconds(5);    // a reply the client does not read
constexpr auto kLinger = std::chrono::milliseconds(500);   // reading on after an error reply
constexpr std::size_t kHeaderLimit = 8192;                 // request line and header fields

// headerEnd returns the length of the request head in raw, the blank line
// included, accepting bare LF line ends as well as CRLF; npos when the
// blank line has not arrived.
std::size_t headerEnd(const std::string& raw) {
  for (std::size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1)) {
    if (i + 1 < raw.size() && raw[i + 1] == '\n') return i + 2;
    if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

// withCRLF writes every bare LF of a request head as CRLF, the only line end
// the parser takes. Probes such as printf 'GET /healthz HTTP/1.0\n\n' | nc
// send bare LFs.
std::string withCRLF(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 8);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

bool isHttpError(const beast::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

// httpServer serves the connections accepted from a listener on the one
// thread that runs its io_context. Everything but the fields under mu_ is
// touched only on that thread.
class httpServer {
 public:
  using Handler = std::function<void(Server::response&, const Server::request&)>;

  explicit httpServer(Handler handler)
      : handler_(std::move(handler)), io_(1), acceptor_(io_), retry_(io_) {}

  Error Serve(tcpListener& listener);
  Error Shutdown(const lib::context::Context& ctx, tcpListener& listener);
  // Close ends everything at once and waits until Serve has returned.
  void Close(tcpListener& listener);

 private:
  class session;

  void accept();
  void admit(tcp::socket sock);
  void dropped(session* s);
  // stopAccepting closes the listener, cancels a pending accept retry and
  // ends the sessions: the idle ones only, or all of them.
  void stopAccepting(bool idleOnly);
  void beginClose();
  void closeAll();

  const Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;  // backoff after a temporary accept failure
  std::chrono::milliseconds backoff_{0};
  std::map<session*, std::shared_ptr<session>> sessions_;
  bool closing_ = false;  // no new connections, no keep-alive
  Error acceptErr_;
  std::string addr_;  // for messages

  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;     // guarded by mu_
  bool closed_ = false;      // guarded by mu_: Shutdown or Close called
  bool closeBegun_ = false;  // guarded by mu_: the listener is closed
  std::size_t open_ = 0;     // guarded by mu_: sessions not yet ended
};

// session is one connection: it waits for a request, reads it, answers,
// and waits again while the client keeps the connection alive.
class httpServer::session : public std::enable_shared_from_this<session> {
 public:
  session(httpServer& srv, tcp::socket sock)
      : srv_(srv), stream_(std::move(sock)), idleSince_(std::chrono::steady_clock::now()) {}

  void Start() { waitRequest(); }
  // Idle reports whether the connection waits for a request with nothing of
  // one received; such a connection may be closed without losing anything.
  bool Idle() const { return state_ == state::idle; }
  // Fresh reports whether the connection is idle and has never sent a
  // request: held open, as far as anyone can tell, for nothing.
  bool Fresh() const { return state_ == state::idle && !served_; }
  std::chrono::steady_clock::time_point IdleSince() const { return idleSince_; }
  // End closes the connection now; its pending operations complete with
  // errors and do nothing more.
  void End() {
    if (state_ == state::ended) return;
    state_ = state::ended;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    srv_.dropped(this);
  }

 private:
  enum class state { idle, reading, writing, lingering, ended };

  void waitRequest() {
    state_ = state::idle;
    idleSince_ = std::chrono::steady_clock::now();
    // Empty lines before a request line are skipped, as clients that end
    // a body with an extra CRLF expect.
    std::size_t skip = raw_.find_first_not_of("\r\n");
    raw_.erase(0, skip == std::string::npos ? raw_.size() : skip);
    if (!raw_.empty()) {
      beginRequest();
      parseHead();
      return;
    }
    stream_.expires_after(kIdleTimeout);
    readMore();
  }

  void beginRequest() {
    state_ = state::reading;
    deadline_ = std::chrono::steady_clock::now() + kRequestTimeout;
  }

  void readMore() {
    auto self = shared_from_this();
    if (state_ == state::reading) stream_.expires_at(deadline_);
    stream_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, std::size_t n) {
      if (self->state_ == state::ended) return;
      if (ec) return self->End();  // gone, timed out or shut down
      self->raw_.append(self->scratch_.data(), n);
      if (self->state_ == state::idle) {
        std::size_t skip = self->raw_.find_first_not_of("\r\n");
        self->raw_.erase(0, skip == std::string::npos ? self->raw_.size() : skip);
        if (self->raw_.empty()) return self->readMore();
        self->beginRequest();
      }
      self->parseHead();
    });
  }

  void parseHead() {
    std::size_t end = headerEnd(raw_);
    if (end == std::string::npos || end > kHeaderLimit) {
      if (raw_.size() > kHeaderLimit)
        return writeError(http::status::request_header_fields_too_large);
      return readMore();
    }
    std::string head = withCRLF(std::string_view(raw_).substr(0, end));
    raw_.erase(0, end);
    if (!readHeader(head)) return writeError(http::status::bad_request);
    if (parser_->is_done()) return respond();
    startBody();
  }

  // readHeader parses one request head into parser_ and checks its target
  // and, for HTTP/1.1, its Host field. false: the request is malformed.
  bool readHeader(const std::string& head) {
    parser_.emplace();
    parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    parser_->put(asio::buffer(head), ec);
    if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
    if (ec) return false;

    auto& req = parser_->get();
    const unsigned version = req.version();  // the parser accepts only 10 and 11
    path_ = requestPath(std::string_view(req.target().data(), req.target().size()));
    return path_ && !(version >= 11 && req.find(http::field::host) == req.end());
  }

  // startBody moves what was read past the head into the body buffer and
  // reads the rest of the body, first answering "Expect: 100-continue".
  void startBody() {
    auto& req = parser_->get();
    const unsigned version = req.version();
    // The rest of raw_ is the start of the body; the parser reads on.
    body_.clear();
    auto dst = body_.prepare(raw_.size());
    asio::buffer_copy(dst, asio::buffer(raw_));
    body_.commit(raw_.size());
    raw_.clear();
    if (version >= 11 && beast::iequals(req[http::field::expect], "100-continue") &&
        body_.size() == 0) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      auto self = shared_from_this();
      stream_.expires_at(deadline_);
      http::async_write(stream_, *cont, [self, cont](beast::error_code ec, std::size_t) {
        if (self->state_ == state::ended) return;
        if (ec) return self->End();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    auto self = shared_from_this();
    stream_.expires_at(deadline_);
    http::async_read(stream_, body_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (self->state_ == state::ended) return;
      if (ec) {
        if (isHttpError(ec)) return self->writeError(http::status::bad_request);
        return self->End();
      }
      // Bytes past the body belong to the next request.
      auto data = self->body_.data();
      self->raw_.assign(static_cast<const char*>(data.data()), data.size());
      self->body_.clear();
      self->respond();
    });
  }

  void respond() {
    auto& req = parser_->get();
    const unsigned version = req.version();
    Server::response w;
    Server::request r{std::string_view(req.method_string().data(), req.method_string().size()),
                      *path_};
    srv_.handler_(w, r);

    keepAlive_ = req.keep_alive() && !srv_.closing_;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(w.status), 11);
    for (auto& [k, v] : w.header) res->set(k, v);
    res->set(http::field::date, lib::timefmt::HTTPDate(std::time(nullptr)));
    if (!keepAlive_ && version >= 11) res->set(http::field::connection, "close");
    if (keepAlive_ && version == 10) res->set(http::field::connection, "keep-alive");
    res->content_length(w.body.size());
    const bool head = req.method() == http::verb::head;
    if (!head) res->body() = std::move(w.body);
    parser_.reset();

    state_ = state::writing;
    stream_.expires_after(kWriteTimeout);
    auto self = shared_from_this();
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    auto done = [self, res, sr](beast::error_code ec, std::size_t) {
      if (self->state_ == state::ended) return;
      if (ec) return self->End();
      self->served_ = true;
      if (!self->keepAlive_ || self->srv_.closing_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->End();
      }
      self->waitRequest();
    };
    if (head) {
      http::async_write_header(stream_, *sr, std::move(done));
    } else {
      http::async_write(stream_, *sr, std::move(done));
    }
  }

  void writeError(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    auto reason = http::obsolete_reason(status);
    res->body() = std::to_string(static_cast<unsigned>(status)) + " " +
                  std::string(reason.data(), reason.size());
    res->content_length(res->body().size());
    parser_.reset();
    state_ = state::writing;
    stream_.expires_after(kWriteTimeout);
    auto self = shared_from_this();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
      if (self->state_ == state::ended) return;
      if (ec) return self->End();
      // Let the client read the reply before the close: unread input would
      // make the close reset the connection and might destroy the reply in
      // flight.
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->state_ = state::lingering;
      self->stream_.expires_after(kLinger);
      self->drain();
    });
  }

  void drain() {
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, std::size_t) {
      if (self->state_ == state::ended) return;
      if (ec) return self->End();
      self->drain();
    });
  }

  httpServer& srv_;
  beast::tcp_stream stream_;
  state state_ = state::idle;
  std::chrono::steady_clock::time_point idleSince_;
  std::chrono::steady_clock::time_point deadline_;  // of the request being read
  std::array<char, 4096> scratch_{};
  std::string raw_;          // received, not yet parsed
  beast::flat_buffer body_;  // handed to the parser for the body
  std::optional<http::request_parser<discardBody>> parser_;
  std::optional<std::string> path_;
  bool keepAlive_ = false;
  bool served_ = false;  // a reply has been written
};

Error httpServer::Serve(tcpListener& listener) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrServerClosed;
    if (serving_) return errors::New("http: Server already serving");
    serving_ = true;
  }
  beast::error_code ec;
  acceptor_.assign(tcp::v4(), listener.fd, ec);
  if (ec) {
    std::lock_guard lk(mu_);
    serving_ = false;
    cv_.notify_all();
    return errors::New("accept tcp " + listener.addr + ": " + ec.message());
  }
  listener.fd = -1;  // the acceptor owns it now
  addr_ = listener.addr;
  accept();
  io_.run();
  Error err = acceptErr_ ? acceptErr_ : ErrServerClosed;
  std::lock_guard lk(mu_);
  serving_ = false;
  cv_.notify_all();
  return err;
}

void httpServer::accept() {
  if (closing_ || !acceptor_.is_open()) return;
  httpServer* self = this;  // handlers never outlive io_, a member
  acceptor_.async_accept(io_, [self](beast::error_code ec, tcp::socket sock) {
    if (self->closing_) return;
    if (ec) {
      int err = ec.value();
      if (ec.category() == asio::error::get_system_category() && isTemporaryAcceptError(err)) {
        // Out of descriptors or memory: wait a little (longer each time) and
        // try again.
        self->backoff_ = self->backoff_ == std::chrono::milliseconds(0)
                             ? std::chrono::milliseconds(5)
                             : std::min(self->backoff_ * 2, std::chrono::milliseconds(1000));
        self->retry_.expires_after(self->backoff_);
        self->retry_.async_wait([self](beast::error_code wec) {
          if (!wec) self->accept();
        });
        return;
      }
      self->acceptErr_ = errors::New("accept tcp " + self->addr_ + ": " + ec.message());
      self->closeAll();
      return;
    }
    self->backoff_ = std::chrono::milliseconds(0);
    self->admit(std::move(sock));
    self->accept();
  });
}

void httpServer::admit(tcp::socket sock) {
  if (sessions_.size() >= static_cast<std::size_t>(MaxConnections)) {
    // Full: the oldest connection that has never sent a request makes room,
    // so connections merely held open cannot keep a prompt client out.
    // Clients that have been served keep their connections until the idle
    // timeout.
    session* victim = nullptr;
    for (auto& [p, s] : sessions_) {
      if (s->Fresh() && (!victim || s->IdleSince() < victim->IdleSince())) victim = p;
    }
    if (!victim) {
      beast::error_code ec;
      sock.close(ec);
      return;
    }
    victim->End();
  }
  auto s = std::make_shared<session>(*this, std::move(sock));
  sessions_.emplace(s.get(), s);
  {
    std::lock_guard lk(mu_);
    ++open_;
  }
  s->Start();
}

void httpServer::dropped(session* s) {
  if (sessions_.erase(s) == 0) return;
  std::lock_guard lk(mu_);
  --open_;
  cv_.notify_all();
}

void httpServer::stopAccepting(bool idleOnly) {
  closing_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // Ending a session may take it out of sessions_, so they are picked first.
  std::vector<session*> ending;
  for (auto& [p, s] : sessions_) {
    if (!idleOnly || s->Idle()) ending.push_back(p);
  }
  for (session* p : ending) p->End();
}

void httpServer::beginClose() {
  stopAccepting(true);
  std::lock_guard lk(mu_);
  closeBegun_ = true;
  cv_.notify_all();
}

void httpServer::closeAll() { stopAccepting(false); }

Error httpServer::Shutdown(const lib::context::Context& ctx, tcpListener& listener) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (!serving_) {
      // Never served: nothing but the listener to close.
      listener.Close();
      return errors::Nil;
    }
  }
  httpServer* self = this;  // handlers never outlive io_, a member
  asio::post(io_, [self] { self->beginClose(); });
  lib::context::Registration reg = ctx.OnDone([self] {
    std::lock_guard lk(self->mu_);
    self->cv_.notify_all();
  });
  const auto graceEnd = std::chrono::steady_clock::now() + ShutdownGrace;
  Error result;
  {
    std::unique_lock lk(mu_);
    auto drained = [&] { return !serving_ || (closeBegun_ && open_ == 0); };
    cv_.wait_until(lk, graceEnd, [&] { return drained() || (closeBegun_ && ctx.Done()); });
    if (drained()) {
      result = errors::Nil;
    } else {
      result = ctx.Done() ? ctx.Err() : ErrRequestsCut;
    }
  }
  // Whatever is left is closed now, so Start returns at once.
  asio::post(io_, [self] { self->closeAll(); });
  return result;
}

void httpServer::Close(tcpListener& listener) {
  std::unique_lock lk(mu_);
  closed_ = true;
  if (!serving_) {
    listener.Close();
    return;
  }
  httpServer* self = this;  // handlers never outlive io_, a member
  asio::post(io_, [self] { self->closeAll(); });
  cv_.wait(lk, [&] { return !serving_; });
}

Server::Server(std::unique_ptr<tcpListener> listener)
    : listener_(std::move(listener)),
      server_(
          std::make_shared<httpServer>([this](response& w, const request& r) { handle(w, r); })) {}

Server::~Server() { server_->Close(*listener_); }

void Server::Handle(std::string path, RouteHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

Error Server::Start() { return server_->Serve(*listener_); }

Error Server::Stop(const lib::context::Context& ctx) {
  shuttingDown_.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return server_->Shutdown(ctx, *listener_);
}

std::string Server::Addr() const { return listener_->addr; }

void Server::handle(response& w, const request& r) const {
  if (r.path == "/healthz") {
    w.status = shuttingDown_.load() ? 503 : 200;
    return;
  }
  if (auto it = routes_.find(r.path); it != routes_.end()) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.status = 405;
      w.header.emplace_back("Allow", "GET, HEAD");
      w.header.emplace_back("Content-Type", "text/plain; charset=utf-8");
      w.header.emplace_back("X-Content-Type-Options", "nosniff");
      w.body = "405 method not allowed\n";
      return;
    }
    Route route;
    try {
      route = it->second();
    } catch (const std::exception&) {
      // Out of memory while rendering, say: this request fails, not the server.
      route = Route{500, "text/plain; charset=utf-8", "500 internal server error\n"};
    }
    w.status = route.status;
    if (!route.contentType.empty()) w.header.emplace_back("Content-Type", route.contentType);
    w.body = std::move(route.body);
    return;
  }
  w.status = 404;
  w.header.emplace_back("Content-Type", "text/plain; charset=utf-8");
  w.header.emplace_back("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

Result<ServerPtr> New(int port) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto fail = [&](errors::Error why) {
    return errors::Unexpected(errors::Wrap("failed to create listener",
                                           errors::Wrap("listen tcp " + addr, std::move(why))));
  };
  if (port < 0 || port > 65535) return fail(errors::New("invalid port"));

  auto listener = std::make_unique<tcpListener>();
  listener->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->fd < 0) return fail(errors::Errno("socket", "", errno));
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a port that another socket listens on still cannot be bound.
  int one = 1;
  ::setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(errors::Errno("bind", "", errno));
  }
  if (::listen(listener->fd, SOMAXCONN) != 0) return fail(errors::Errno("listen", "", errno));
  socklen_t len = sizeof sa;
  if (::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    listener->addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  return ServerPtr(new Server(std::move(listener)));
}

}  // namespace pgvaulter::adapters::healthz
