// Boost.Beast over Asio, used synchronously: one thread per connection keeps the order of
// checks per request plain (header, bearer, mode, body) and lets a waiting handler poll its
// socket for the client going away.
#include "http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <cstring>
#include <limits>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "json/value.h"
#include "log.h"

namespace fw::model_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// After an early answer, how long and how much of an unread body is drained.
constexpr auto kDrainTime = std::chrono::seconds(2);
// The drain ends at whichever bound is met first. The count is checked between reads, so the last
// read may pass it by less than one buffer.
constexpr size_t kDrainBytes = 64u << 20;
// How long a graceful shutdown waits for requests in progress.
constexpr auto kShutdownWait = std::chrono::seconds(30);

// Both conversions only re-wrap pointer and length. No bytes are copied, so the result lives no
// longer than the text behind it.
beast::string_view bsv(std::string_view s) { return beast::string_view(s.data(), s.size()); }
std::string_view ssv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The serving thread owns the socket; stop() may only shut down the read side of an idle
// one. The mutex keeps that shutdown from racing the close (a closed descriptor number can
// be reused by the next accept).
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Starts true so that a stop() arriving before the serving thread has run can already shut the
  // read side.
  std::atomic<bool> idle{true};
  std::mutex close_mutex;
  bool closed = false;

  // Sets closed under the same lock that wake_if_idle() takes, so the descriptor number is not
  // used after the socket has given it up.
  void close() {
    std::lock_guard l(close_mutex);
    boost::system::error_code ec;
    socket.close(ec);
    closed = true;
  }
  void wake_if_idle() {
    std::lock_guard l(close_mutex);
    // Shutting only the read side makes a blocked header read return with end of stream. The
    // serving thread then does the closing itself.
    if (!closed && idle.load()) ::shutdown(socket.native_handle(), SHUT_RD);
  }
};

}  // namespace

// Held by shared_ptr: run() and each connection thread keep their own reference, so this state
// outlives the HttpServer object if a request runs past the shutdown wait.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::vector<Route> routes;
  HttpServerOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Becomes readable on stop() and is not read back, so it stays readable. A negative value means
  // there is no descriptor, and both stop() and the destructor then leave it alone.
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  // Guards connections, and is the mutex that drained waits on.
  mutable std::mutex mutex;
  std::condition_variable drained;
  std::set<std::shared_ptr<Connection>> connections;

  void serve(std::shared_ptr<Connection> c);
  void close_gracefully(Connection& c, bool body_pending);
};

namespace {

// Holds references to locals of one serve() iteration, so a handler must not keep the Exchange
// after it returns. The flags set here tell serve() afterwards whether to drop, answer or reuse
// the connection.
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Connection& c, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
               const std::atomic<bool>& stopping)
      : c_(c), buffer_(buffer), parser_(parser), stopping_(stopping) {}

  // The returned view points into the parser's own header storage and ends with the request.
  std::optional<std::string_view> header(std::string_view name) const override {
    const auto& req = parser_.get();
    auto it = req.find(bsv(name));
    if (it == req.end()) return std::nullopt;
    return ssv(it->value());
  }

  Result<std::string> read_body(size_t limit) override {
    // The body is moved out of the parser once. Later calls return a copy of the stored text
    // without comparing their own limit.
    if (body_read_) return body_;
    const auto length = parser_.content_length();
    // A declared length over the limit is refused before 100 Continue is sent, so a client waiting
    // for that line need not send the body at all.
    if (length && *length > limit) return fail(Failure::http_error(413));
    if (!parser_.is_done()) {
      // Such a client holds the body back until it sees this interim answer. Without it the read
      // below could wait for bytes that are not coming.
      if (auto expect = header("Expect"); expect && beast::iequals(bsv(*expect), "100-continue")) {
        boost::system::error_code ec;
        net::write(c_.socket, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return fail(FailureKind::cancelled);
      }
      // The parser re-checks each chunk against this limit.
      parser_.body_limit(static_cast<std::uint64_t>(limit));
      boost::system::error_code ec;
      http::read(c_.socket, buffer_, parser_, ec);
      // A chunked body declares no length, so its excess shows up only here. The exchange is not
      // marked aborted, which leaves the handler free to send the 413.
      if (ec == http::error::body_limit) return fail(Failure::http_error(413));
      if (ec) {
        aborted_ = true;
        return fail(FailureKind::cancelled);
      }
    }
    body_ = std::move(parser_.get().body());
    if (body_.size() > limit) return fail(Failure::http_error(413));
    body_read_ = true;
    return body_;
  }

  bool peer_closed() override {
    // Only POLLRDHUP is requested, so unread data, such as a pipelined request, does not count as
    // closing. The system reports POLLHUP and POLLERR unasked. The zero timeout keeps a polling
    // handler from blocking.
    pollfd p{c_.socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  Result<void> send(const Reply& reply) override {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.reason(bsv(reason_phrase(reply.status)));
    res.set(http::field::content_type, bsv(reply.content_type));
    res.body() = reply.body;
    // With the body still unread this announces that the connection will close, which is what
    // serve() then does.
    res.keep_alive(keep_alive());
    // Derives Content-Length from the body, so the body must be in place first.
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(c_.socket, res, ec);
    // Set even when the write failed: part of an answer may be out, and a second one must not
    // follow it.
    answered_ = true;
    if (ec) {
      aborted_ = true;
      return fail(FailureKind::cancelled);
    }
    return {};
  }

  // Writes the head alone. The length is unknown at this point, so the body goes out as chunks
  // from write_frame() and is completed by end_stream().
  Result<void> start_stream() override {
    http::response<http::empty_body> res{http::status::ok, 11};
    res.reason("OK");
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-store");
    res.chunked(true);
    res.keep_alive(keep_alive());
    http::response_serializer<http::empty_body> sr{res};
    boost::system::error_code ec;
    http::write_header(c_.socket, sr, ec);
    answered_ = true;
    if (ec) {
      aborted_ = true;
      return fail(FailureKind::cancelled);
    }
    return {};
  }

  Result<void> write_frame(std::string_view frame) override {
    boost::system::error_code ec;
    // Each frame becomes one chunk, with its size in hexadecimal in front: 26 bytes are preceded
    // by 1a. A frame must not be empty, because a chunk of size zero is how HTTP marks the end of
    // the body.
    net::write(c_.socket, http::make_chunk(net::buffer(frame.data(), frame.size())), ec);
    if (ec) {
      aborted_ = true;
      return fail(FailureKind::cancelled);
    }
    return {};
  }

  Result<void> end_stream() override {
    boost::system::error_code ec;
    // The closing chunk tells the client that the stream is complete, and lets the same connection
    // carry another request.
    net::write(c_.socket, http::make_chunk_last(), ec);
    if (ec) {
      aborted_ = true;
      return fail(FailureKind::cancelled);
    }
    return {};
  }

  // Only records the wish. serve() closes the socket once the handler has returned.
  void abort() override { aborted_ = true; }

  bool aborted() const { return aborted_; }
  bool answered() const { return answered_; }
  // Reuse needs all three: the request fully read, a client that allows it, and no shutdown under
  // way.
  bool keep_alive() const { return parser_.is_done() && parser_.get().keep_alive() && !stopping_.load(); }

 private:
  Connection& c_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  const std::atomic<bool>& stopping_;
  std::string body_;
  bool body_read_ = false;
  bool aborted_ = false;
  bool answered_ = false;
};

Reply http_error_reply(int status) {
  // failure_reply() gives no reply only for a cancellation, which this failure is not, so the
  // dereference holds.
  return *failure_reply(Failure::http_error(status));
}

}  // namespace

void HttpServer::Impl::close_gracefully(Connection& c, bool body_pending) {
  boost::system::error_code ec;
  auto fd = c.socket.native_handle();
  // Ends our side first, so the client sees the end of the answer while we still read.
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (body_pending) {
    // Read what the client is still sending so that closing does not reset the
    // connection before it has read our answer.
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    size_t drained_bytes = 0;
    char buf[16384];
    while (drained_bytes < kDrainBytes) {
      // The deadline is fixed, so a client that trickles bytes cannot extend it: 1.5 seconds in,
      // the next poll waits at most 500 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the client has finished sending, a negative value an error. Either way there is
      // nothing left to drain.
      if (n <= 0) break;
      drained_bytes += static_cast<size_t>(n);
    }
  }
  c.close();
}

void HttpServer::Impl::serve(std::shared_ptr<Connection> c) {
  // Lives across requests: bytes read beyond the end of one request are the start of the next and
  // must not be lost.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a fresh one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit_bytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each route compares its own
    // Idle is set before stopping is tested, while stop() sets stopping before it tests idle.
    // Whatever the interleaving, at least one side sees the other, so no thread stays blocked in
    // the header read after a stop. Swapping these two lines would open that gap.
    c->idle.store(true);
    if (stopping.load()) break;
    boost::system::error_code ec;
    http::read_header(c->socket, buffer, parser, ec);
    c->idle.store(false);
    if (ec) {
      // Only an oversized header earns an answer. Other read errors, including the client closing
      // between requests, just end the loop.
      if (ec == http::error::header_limit) {
        ExchangeImpl ex(*c, buffer, parser, stopping);
        (void)ex.send(http_error_reply(431));
        close_gracefully(*c, true);
        return;
      }
      break;
    }
    ExchangeImpl ex(*c, buffer, parser, stopping);
    const auto& req = parser.get();
    // Exactly the limit is accepted: by default 1,000 fields pass and 1,001 get a 431.
    if (static_cast<size_t>(std::distance(req.begin(), req.end())) > options.header_field_limit) {
      (void)ex.send(http_error_reply(431));
      close_gracefully(*c, !parser.is_done());
      return;
    }
    std::string_view target = ssv(req.target());
    // Routes match on the path alone, so /a?b=1 is looked up as /a. Without a question mark,
    // find() yields npos and the whole target is kept.
    target = target.substr(0, target.find('?'));
    const std::string_view method = ssv(req.method_string());
    const Route* route = nullptr;
    // The last matching route wins if two are equal. A known path with another method finds
    // nothing and gets the 404.
    for (const auto& r : routes)
      if (r.path == target && r.method == method) route = &r;
    if (route)
      route->handler(ex);
    else
      (void)ex.send(http_error_reply(404));
    // Tested before answered(), so a dropped exchange gets no 500 and no draining.
    if (ex.aborted()) {
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->close();
      return;
    }
    if (!ex.answered()) (void)ex.send(http_error_reply(500));
    // The unread body would otherwise be parsed as the next request's header, so the connection
    // cannot be reused.
    if (!parser.is_done()) {
      close_gracefully(*c, true);
      return;
    }
    if (!parser.get().keep_alive() || stopping.load()) break;
  }
  close_gracefully(*c, false);
}

HttpServer::HttpServer(std::vector<Route> routes, HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->options = options;
  // Non-blocking, so that the write in stop() cannot hang its caller.
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// run() must have returned by now, because it polls the descriptor that is closed here.
HttpServer::~HttpServer() {
  stop();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  impl_->wake_fd = -1;
}

// Must succeed before run(), which polls this listening socket. The first step that fails skips
// the rest, and its message goes into the failure.
Result<void> HttpServer::bind() {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(impl_->options.backlog, ec);
  if (ec) return fail(Failure::runtime_error("fw::model_server::BindFailed", ec.message()));
  return {};
}

// Gives 0 while no address is bound and again once run() has closed the acceptor. With option port
// 0 this is how the chosen port is learned.
uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<void> HttpServer::run() {
  auto impl = impl_;
  const int listen_fd = impl->acceptor.native_handle();
  std::optional<Failure> failure;
  while (!impl->stopping.load()) {
    // Waits without a timeout on both a new client and the wake descriptor, so stop() takes effect
    // without periodic checks.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {impl->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = Failure::runtime_error("fw::model_server::ListenFailed", std::strerror(errno));
      break;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      failure = Failure::runtime_error("fw::model_server::ListenFailed");
      break;
    }
    if (impl->stopping.load() || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    boost::system::error_code ec;
    tcp::socket socket(impl->ioc);
    impl->acceptor.accept(socket, ec);
    // A failed accept costs only that one client. The loop goes on listening.
    if (ec) continue;
    // Sends small event frames at once instead of holding them back to be merged. A failure to set
    // it is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(std::move(socket));
    {
      // Registered before the thread starts, so stop() and the final wait both know of the
      // connection from the beginning.
      std::lock_guard l(impl->mutex);
      impl->connections.insert(c);
    }
    std::thread([impl, c] {
      impl->serve(c);
      std::lock_guard l(impl->mutex);
      impl->connections.erase(c);
      impl->drained.notify_all();
    }).detach();
  }
  boost::system::error_code ec;
  // Closed before the wait, so no new client can queue up while running requests finish.
  impl->acceptor.close(ec);
  std::unique_lock l(impl->mutex);
  // Gives up after the bound even if connections remain. Their detached threads go on with their
  // own reference to the state.
  impl->drained.wait_for(l, kShutdownWait, [&] { return impl->connections.empty(); });
  if (failure) return fail(*failure);
  return {};
}

void HttpServer::stop() {
  // Must come before the loop over the connections. One inserted after that loop finds the flag
  // set when serve() starts and ends itself.
  impl_->stopping.store(true);
  if (impl_->wake_fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
  }
  std::lock_guard l(impl_->mutex);
  for (const auto& c : impl_->connections) c->wake_if_idle();
}

size_t HttpServer::open_connections() const {
  std::lock_guard l(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace fw::model_server
