// The HTTP/1.1 layer: loopback only, one thread per connection, keep-alive. A route's
// handler sees one Exchange per request and decides itself when (and whether) the body is
// read, so the bearer and mode checks answer from the header alone. A request whose body
// was not read is answered and then the connection is closed gracefully: the send side is
// shut first and the rest of the body drained within a bound, so the client reads the
// answer instead of a reset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "reply.h"

namespace fw::model_server {

class Exchange {
 public:
  virtual ~Exchange() = default;
  // A request header field (name matched without regard to case).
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
  size_t header_limit_bytes = 81'920;
  size_t header_field_limit = 1'000;
};

class HttpServer {
 public:
  HttpServer(std::vector<Route> routes, HttpServerOptions options);
  ~HttpServer();

  // Binds 127.0.0.1 with address reuse (never port sharing) and listens.
  Result<void> bind();
  uint16_t port() const;
  // Serves until stop(); then waits for requests in progress (within a bound). Fails when
  // the listening socket failed before any stop().
  Result<void> run();
  // Stops accepting, wakes idle connections; safe from any thread, more than once.
  void stop();
  // Connections open right now (tests, shutdown).
  size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fw::model_server
