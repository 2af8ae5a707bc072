// Raw bytes as HTTP requests to the health server. The server is started
// once on a free loopback port; each input is sent on a fresh connection,
// whose sending side is then closed. The server must survive, answer only
// with HTTP/1.1 responses, and close the connection once the client's side
// has ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "pkg/adapters/healthz/healthz.h"

namespace healthz = pgvaulter::adapters::healthz;
using pgvaulter::fuzz::Check;

namespace {

sockaddr_in serverAddr{};

void startServer() {
  static healthz::ServerPtr server;
  auto s = healthz::New(0);
  Check(s.has_value(), "cannot bind the health server");
  server = *s;
  std::string addr = server->Addr();
  std::size_t colon = addr.rfind(':');
  Check(colon != std::string::npos, "unexpected server address " + addr);
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Serves until the process ends; any return is a failure.
  std::thread([] {
    healthz::Error err = server->Start();
    Check(pgvaulter::lib::errors::Is(err, healthz::ErrServerClosed),
          "the server stopped serving: " + err.Message());
  }).detach();
}

// waitFor polls fd for events until deadline, resuming after signals
// (libFuzzer's timer interrupts system calls); false when time runs out.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    Check(errno == EINTR, std::string("poll failed: ") + std::strerror(errno));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Long enough for a loaded machine; the server answers in milliseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket failed");
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr);
  if (rc != 0 && errno == EINTR) {
    // The connection goes on in the background; wait for its outcome.
    int err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (waitFor(fd, POLLOUT, deadline)) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    errno = err;
    rc = err == 0 ? 0 : -1;
  }
  Check(rc == 0,
        std::string("the health server no longer accepts connections: ") + std::strerror(errno));

  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string reply;
  char buf[4096];
  for (;;) {
    Check(waitFor(fd, POLLIN, deadline),
          "the server kept the connection open after the client's end");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset after an early close)
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  if (!reply.empty()) {
    Check(std::string_view(reply).starts_with("HTTP/1.1 "),
          "the reply is not an HTTP/1.1 response: " + reply.substr(0, 64));
  }
  return 0;
}
