// The health check server: HTTP on 127.0.0.1 answering "/healthz" with 200
// while the daemon serves and 503 once its shutdown has begun, plus any
// further GET/HEAD paths registered with Handle.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::healthz {

using lib::errors::Error;
using lib::errors::Result;

// ErrServerClosed is what Start returns once Stop has shut the server down:
// the normal end of serving.
inline const Error ErrServerClosed = lib::errors::New("http: Server closed");

// MaxConnections is how many connections the server keeps open at once. A
// connection beyond it takes the place of the oldest one that has not sent
// a request yet; when there is none it is closed at once.
inline constexpr int MaxConnections = 64;

class httpServer;
struct tcpListener;
class Server;

using ServerPtr = std::shared_ptr<Server>;

// New binds a TCP listener to 127.0.0.1:port (port 0 picks a free port) and
// returns a server for it; nothing is served until Start. On failure (port
// in use, no permission, port out of range) it fails with
// "failed to create listener: %w" wrapping the system's error.
[[nodiscard]] Result<ServerPtr> New(int port);

// Server answers requests on its listener from one I/O thread, the one that
// calls Start. A request must arrive in full within a few seconds of its
// first byte, an idle keep-alive connection is closed after a few seconds,
// and at most MaxConnections are open at once, so no client can hold the
// server or its shutdown. One serving period only: a stopped server is not
// restarted.
class Server {
 public:
  // Route answers one GET/HEAD path besides "/healthz".
  struct Route {
    int status = 200;
    std::string contentType;
    std::string body;
  };
  using RouteHandler = std::function<Route()>;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handle registers handler for exact path; call before Start. Handlers run on the
  // server's I/O thread and must not block. Other methods on the path get 405;
  // a handler that throws answers 500.
  void Handle(std::string path, RouteHandler handler);

  // Start serves HTTP/1.1 and HTTP/1.0 on the listener, on the calling
  // thread, until the server is shut down. It always returns an error:
  // ErrServerClosed when Stop ended serving (also when Stop came first),
  // the error that ended serving otherwise. Call it once.
  [[nodiscard]] Error Start();

  // Stop turns "/healthz" to 503, keeps answering on the open listener for
  // 100 milliseconds, then closes the listener and the idle connections and
  // gives the requests in progress a short grace (ShutdownGrace) to
  // complete, closing whatever is left after it or once ctx is done.
  // Returns nil when every connection closed by itself, ctx's error when
  // ctx ended first, ErrRequestsCut when the grace ran out. Start returns
  // right after. Safe to call while Start runs on another thread.
  [[nodiscard]] Error Stop(const lib::context::Context& ctx);

  // Addr returns the bound address, "127.0.0.1:<port>".
  [[nodiscard]] std::string Addr() const;

 private:
  friend Result<ServerPtr> New(int port);
  friend class httpServer;

  struct request {
    std::string_view method;
    std::string_view path;  // percent-decoded, without the query
  };
  struct response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
  };

  explicit Server(std::unique_ptr<tcpListener> listener);

  // handle answers one request; runs on the I/O thread.
  void handle(response& w, const request& r) const;

  std::unique_ptr<tcpListener> listener_;
  std::shared_ptr<httpServer> server_;
  std::atomic<bool> shuttingDown_{false};
  std::map<std::string, RouteHandler, std::less<>> routes_;  // written before Start only
};

// ShutdownGrace is how long Stop lets requests in progress finish once the
// listener is closed.
inline constexpr std::chrono::milliseconds ShutdownGrace{300};

// ErrRequestsCut is what Stop returns when requests were still in progress
// at the end of ShutdownGrace and were closed unanswered.
inline const Error ErrRequestsCut =
    lib::errors::New("http: shutdown closed connections with requests in progress");

}  // namespace pgvaulter::adapters::healthz
