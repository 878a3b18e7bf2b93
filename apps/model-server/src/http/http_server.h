// The HTTP/1.1 layer: loopback only, keep-alive, asynchronous sockets served by a small fixed
// pool of I/O threads. A route's handler runs on a worker thread (never on an I/O thread, so a
// long model operation cannot stall "/health") and sees one Exchange per request; it decides
// itself when (and whether) the body is read, so the bearer and mode checks answer from the
// header alone. A request whose body was not read is answered and then the connection is
// closed gracefully: the send side is shut first and the rest of the body drained within a
// bound, so the client reads the answer instead of a reset.
//
// Slow or idle clients cost a socket, not a thread: waiting for a request, reading a header,
// reading a body and writing each have a time bound, and the number of open connections is
// capped below the descriptor limit. At the cap, the connection that has waited longest
// without ever sending a complete request is closed to make room; when there is none, the
// newcomer is closed. Nothing a connection does (an exception included) ends more than
// that connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "http/reply.h"

namespace fw::model_server {

class Exchange {
 public:
  virtual ~Exchange() = default;
  // A request header field (name matched without regard to case): its value as sent, from
  // the first character after the white space that follows the colon up to the end of the
  // line, trailing white space included.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  // The whole body, at most limit bytes, chunked or not; over the limit fails with an
  // HTTP-layer 413 before the excess is read.
  virtual Result<std::string> read_body(size_t limit) = 0;
  // Whether the client has closed its connection or shut down its sending side.
  virtual bool peer_closed() = 0;
  virtual Result<void> send(const Reply& reply) = 0;
  // An event stream: the 200 head (chunked), frames written one per write, then the end.
  virtual Result<void> start_stream() = 0;
  virtual Result<void> write_frame(std::string_view frame) = 0;
  virtual Result<void> end_stream() = 0;
  // Ends the exchange without (completing) an answer; the connection is closed.
  virtual void abort() = 0;
};

struct Route {
  std::string method;
  std::string path;
  std::function<void(Exchange&)> handler;
};

struct HttpServerOptions {
  uint16_t port = 0;  // 0: any free port (tests)
  int backlog = 256;
  // The request line and header fields: at most this many bytes in all (so per field too),
  // and at most this many fields; beyond either the answer is 431.
  size_t header_limit_bytes = 81'920;
  size_t header_field_limit = 1'000;
  // 0: the descriptor limit less a reserve for the process's own files.
  size_t max_connections = 0;
  unsigned io_threads = 4;
  unsigned workers = 16;
  // Waiting for the first byte of a request; then for the rest of its header; reading a
  // body once the handler asks for it; each write of an answer.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
};

class HttpServer {
 public:
  HttpServer(std::vector<Route> routes, HttpServerOptions options);
  ~HttpServer();

  // Binds 127.0.0.1 with address reuse (never port sharing) without listening: the port is
  // taken (a second server on it fails here) while connections to it are still refused.
  Result<void> reserve();
  // The route table, when it is made after reserve(); before run() only.
  void set_routes(std::vector<Route> routes);
  // Binds as reserve() does unless it already has, and listens.
  Result<void> bind();
  uint16_t port() const;
  // Serves until stop(); then waits for requests in progress (within a bound). Fails when
  // the listening socket failed before any stop().
  Result<void> run();
  // Stops accepting and closes every connection that has no request in a handler (idle,
  // reading a header, draining) at once; a handler still reading its body has that read
  // cancelled. Safe from any thread, more than once.
  void stop();
  // Connections open right now (tests, shutdown).
  size_t open_connections() const;

  struct Impl;  // named by the implementation's connection type

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fw::model_server
