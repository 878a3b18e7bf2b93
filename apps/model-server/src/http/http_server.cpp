// Boost.Beast over Asio, asynchronous: every socket operation runs on the connection's strand
// on one of the I/O threads, with a deadline. Beast's HTTP grammar does the parsing, but the
// fields are kept here rather than in Beast's field container, which cannot hold a value of
// 64 KiB or more (and throws when asked to).
//
// Handlers are synchronous: a worker runs one, and each socket operation it asks for is
// posted to the connection's strand while the worker waits for the outcome. The socket is
// only ever closed on the strand, and never while a handler runs, so a handler's look at its
// socket cannot meet a reused descriptor.
#include "http/http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/core/demangle.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <typeinfo>

#include "common/log.h"

namespace fw::model_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// After an early answer, how long and how much of an unread body is drained.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 64u << 20;
// How long a graceful shutdown waits for requests in progress.
constexpr auto kShutdownWait = std::chrono::seconds(30);
// A failed accept (descriptors or memory exhausted) waits before the next try, doubling up
// to the longest pause, so the loop does not spin while nothing can be accepted.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptPauseLongest = std::chrono::milliseconds(250);
// Descriptors kept free for the process's own files when the cap follows the limit.
constexpr size_t kDescriptorReserve = 64;
// How much a waiting connection reads at once before it knows a request has begun.
constexpr size_t kFirstRead = 1024;
// The most a body's announced length reserves up front.
constexpr size_t kBodyReserveCap = 32u << 20;

beast::string_view bsv(std::string_view s) { return beast::string_view(s.data(), s.size()); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One request: Beast's grammar (request line, fields, framing, chunked bodies, limits) with
// the fields and the body held here. A field's value keeps the trailing white space that the
// grammar trims, so the credential is compared with what the client sent. A folded field
// (obsolete line folding) is refused as a bad request.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader(const beast::flat_buffer& input, size_t header_limit, size_t field_limit)
      : input_(input), header_limit_(header_limit), field_limit_(field_limit) {
    // Beast's own bound on the unparsed header; the running total below covers what was
    // parsed in earlier reads too.
    this->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
    this->body_limit(std::numeric_limits<std::uint64_t>::max());  // each route compares its own
  }

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [n, v] : fields_)
      if (beast::iequals(bsv(n), bsv(name))) return std::string_view(v);
    return std::nullopt;
  }
  std::string take_body() { return std::move(body_); }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int, error_code& ec) override {
    header_bytes_ += method.size() + target.size() + 12;  // the spaces, the version and CRLF
    if (header_bytes_ > header_limit_) {
      ec = http::error::header_limit;
      return;
    }
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
  }

  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    const auto in = input_.data();
    const char* lo = static_cast<const char*>(in.data());
    const char* hi = lo + in.size();
    const char* v = value.data();
    if (v < lo || v + value.size() > hi) {
      ec = http::error::bad_value;  // folded: the grammar built the value elsewhere
      return;
    }
    const char* end = v + value.size();
    while (end < hi && is_blank(*end)) ++end;
    header_bytes_ += name.size() + static_cast<size_t>(end - v) + 4;
    if (header_bytes_ > header_limit_ || fields_.size() + 1 > field_limit_) {
      ec = http::error::header_limit;
      return;
    }
    fields_.emplace_back(std::string(name.data(), name.size()), std::string(v, end));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyReserveCap)));
  }

  size_t on_body_impl(beast::string_view s, error_code&) override {
    body_.append(s.data(), s.size());
    return s.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
    body_.append(s.data(), s.size());
    return s.size();
  }

  void on_finish_impl(error_code&) override {}

  const beast::flat_buffer& input_;
  const size_t header_limit_;
  const size_t field_limit_;
  size_t header_bytes_ = 0;
  std::string method_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string body_;
};

// A fixed set of threads running handlers in arrival order.
class WorkerPool {
 public:
  // owner: kept alive by the threads (the pool lives inside it).
  void start(unsigned n, std::shared_ptr<void> owner) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, owner] { work(); });
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard l(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Lets the threads end once the queue is empty. With join false (a handler outlived the
  // shutdown wait) they are left to the process's end.
  void finish(bool join) {
    {
      std::lock_guard l(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (join)
        t.join();
      else
        t.detach();
    }
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // jobs catch their own exceptions
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// A worker's wait for one operation on a strand.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  void set(error_code e) {
    {
      std::lock_guard l(mutex);
      if (done) return;
      done = true;
      ec = e;
    }
    cv.notify_all();
  }
};

Reply http_error_reply(int status) { return *failure_reply(Failure::http_error(status)); }

bool listener_broken(const error_code& ec) {
  return ec == boost::system::errc::bad_file_descriptor || ec == boost::system::errc::invalid_argument ||
         ec == boost::system::errc::not_a_socket || ec == boost::system::errc::operation_not_supported;
}

}  // namespace

class Connection;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::vector<Route> routes;
  HttpServerOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer accept_pause{acceptor.get_executor()};
  std::chrono::milliseconds next_pause = kAcceptPauseFirst;
  size_t cap = 0;
  WorkerPool workers;

  std::atomic<bool> stopping{false};
  std::atomic<bool> io_stopped{false};
  std::optional<Failure> failure;  // under mutex

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Open connections: those that never had a request handed to a handler (oldest first,
  // the ones closed to make room at the cap), and the others.
  std::list<std::weak_ptr<Connection>> fresh;
  std::list<std::weak_ptr<Connection>> settled;

  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  void fail_listener(const error_code& ec);
};

// One client connection. Every member is used on the strand only, except where noted.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> impl, tcp::socket socket)
      : impl_(std::move(impl)), stream_(std::move(socket)) {}

  ~Connection() {
    {
      std::lock_guard l(impl_->mutex);
      (in_fresh_ ? impl_->fresh : impl_->settled).erase(place_);
    }
    impl_->changed.notify_all();
  }

  // Under the server's mutex: where this connection is listed.
  void listed(std::list<std::weak_ptr<Connection>>::iterator place) {
    place_ = place;
    in_fresh_ = true;
  }
  void settle_locked() {
    if (!in_fresh_) return;
    impl_->settled.splice(impl_->settled.end(), impl_->fresh, place_);
    in_fresh_ = false;
  }

  template <class F>
  void on_strand(F&& f) {
    net::post(stream_.get_executor(), [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      self->guarded([&] { f(*self); });
    });
  }

  void start() { wait_for_request(); }

  // Shutdown: close what waits, cancel a handler's body read; the rest ends by itself.
  void on_stop() {
    switch (phase_) {
      case Phase::waiting:
      case Phase::header:
      case Phase::draining: close(); break;
      case Phase::handler:
        if (body_reading_) stream_.cancel();
        break;
      case Phase::replying:
      case Phase::closed: break;
    }
  }

  // Made room for a newer connection at the cap.
  void evict() {
    if (phase_ == Phase::waiting || phase_ == Phase::header) close();
  }

  // --- What a worker asks for, waiting for the outcome. ---

  // Runs start(done) on the strand; done(ec) must be called once, from the strand.
  error_code await(std::function<void(std::function<void(error_code)>)> start) {
    auto waiter = std::make_shared<Waiter>();
    on_strand([waiter, start = std::move(start)](Connection&) {
      try {
        start([waiter](error_code ec) { waiter->set(ec); });
      } catch (...) {
        waiter->set(net::error::fault);
        throw;
      }
    });
    std::unique_lock l(waiter->mutex);
    while (!waiter->cv.wait_for(l, 100ms, [&] { return waiter->done; }))
      if (impl_->io_stopped.load()) return net::error::operation_aborted;
    return waiter->ec;
  }

  RequestReader& reader() { return *reader_; }
  const HttpServerOptions& options() const { return impl_->options; }
  bool stopping() const { return impl_->stopping.load(); }

  // Worker, between its waits (while a handler runs nothing on the strand touches the reader
  // or the buffer): sets the body's limit, re-checked for each chunk, and parses what the
  // buffer already holds of the body, which spares a trip to the strand for a body that
  // arrived with its header.
  error_code begin_body(size_t limit) {
    reader_->body_limit(static_cast<std::uint64_t>(limit));
    error_code ec;
    while (buffer_.size() > 0 && !reader_->is_done()) {
      const size_t used = reader_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return {};
      if (ec || used == 0) break;
    }
    return ec;
  }

  // Strand: the rest of the body, within the body deadline.
  void read_body(std::function<void(error_code)> done) {
    if (stopping() || !stream_.socket().is_open()) return done(net::error::operation_aborted);
    auto go = [this, done, self = shared_from_this()] {
      body_reading_ = true;
      stream_.expires_after(options().body_timeout);
      http::async_read(stream_, buffer_, *reader_, [this, done, self](error_code ec, size_t) {
        body_reading_ = false;
        stream_.expires_never();
        guarded([&] { done(ec); });
      });
    };
    auto expect = reader_->field("Expect");
    if (expect && beast::iequals(bsv(trim(*expect)), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options().write_timeout);
      body_reading_ = true;  // a shutdown in between cancels the write instead
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [this, go, done, self = shared_from_this()](error_code ec, size_t) {
                         body_reading_ = false;
                         guarded([&] {
                           if (ec) return done(ec);
                           if (stopping()) return done(net::error::operation_aborted);
                           go();
                         });
                       });
      return;
    }
    go();
  }

  // Strand: whether the client closed or shut down its sending side.
  bool peer_closed() {
    if (!stream_.socket().is_open()) return true;
    pollfd p{stream_.socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool keep_alive() const {
    return reader_ && reader_->is_done() && reader_->keep_alive() && !no_more_ && !stopping();
  }

  // Strand: one whole answer.
  void write_reply(const Reply& reply, std::function<void(error_code)> done) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
    res->reason(bsv(reason_phrase(reply.status)));
    res->set(http::field::content_type, bsv(reply.content_type));
    res->body() = reply.body;
    res->keep_alive(keep_alive());
    res->prepare_payload();
    stream_.expires_after(options().write_timeout);
    http::async_write(stream_, *res, [this, res, done, self = shared_from_this()](error_code ec, size_t) {
      stream_.expires_never();
      guarded([&] { done(ec); });
    });
  }

  // Strand: the head of an event stream.
  void write_stream_head(std::function<void(error_code)> done) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    res->reason("OK");
    res->set(http::field::content_type, "text/event-stream");
    res->set(http::field::cache_control, "no-store");
    res->chunked(true);
    res->keep_alive(keep_alive());
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(options().write_timeout);
    http::async_write_header(stream_, *sr, [this, res, sr, done, self = shared_from_this()](error_code ec, size_t) {
      stream_.expires_never();
      guarded([&] { done(ec); });
    });
  }

  // Strand: raw bytes (a chunk); the caller keeps them alive until done.
  template <class Buffers>
  void write_raw(const Buffers& buffers, std::function<void(error_code)> done) {
    stream_.expires_after(options().write_timeout);
    net::async_write(stream_, buffers, [this, done, self = shared_from_this()](error_code ec, size_t) {
      stream_.expires_never();
      guarded([&] { done(ec); });
    });
  }

  // Strand: what follows a handler. An aborted exchange drops the connection; an unanswered
  // one is answered 500 first. A handler that threw gets its failure's answer (when it had
  // not answered yet) and the connection ends.
  void after_handler(bool aborted, bool answered, std::optional<Reply> thrown) {
    if (aborted || !stream_.socket().is_open()) return close();
    if (thrown) no_more_ = true;
    if (!answered) {
      phase_ = Phase::replying;
      return write_reply(thrown ? *thrown : http_error_reply(500), [this](error_code ec) {
        if (ec) return close();
        next();
      });
    }
    next();
  }

 private:
  enum class Phase { waiting, header, handler, replying, draining, closed };

  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log::write(log::Level::error, "mlx_connection_failed", {{"failure", boost::core::demangle(typeid(e).name())}});
      close();
    } catch (...) {
      log::write(log::Level::error, "mlx_connection_failed");
      close();
    }
  }

  // The connection's next request, or its end.
  void next() {
    if (!reader_ || !reader_->is_done()) return close_gracefully(true);
    if (!keep_alive()) return close_gracefully(false);
    wait_for_request();
  }

  void wait_for_request() {
    if (stopping()) return close();
    phase_ = Phase::waiting;
    reader_.reset();
    no_more_ = false;
    if (buffer_.size() > 0) return read_header();  // the next request has begun already
    if (buffer_.capacity() > 4 * kFirstRead) buffer_.shrink_to_fit();  // after a large request
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead), [this, self = shared_from_this()](error_code ec, size_t n) {
      guarded([&] {
        if (ec) return close();
        buffer_.commit(n);
        read_header();
      });
    });
  }

  void read_header() {
    phase_ = Phase::header;
    reader_.emplace(buffer_, options().header_limit_bytes, options().header_field_limit);
    stream_.expires_after(options().header_timeout);
    http::async_read_header(stream_, buffer_, *reader_, [this, self = shared_from_this()](error_code ec, size_t) {
      guarded([&] { on_header(ec); });
    });
  }

  void on_header(error_code ec) {
    stream_.expires_never();
    if (ec == http::error::header_limit) return refuse(431);
    const bool malformed = ec && ec.category() == make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return refuse(400);
    if (ec) return close();  // gone, reset or too slow
    dispatch();
  }

  // Answers a request whose header could not be taken, then ends the connection.
  void refuse(int status) {
    phase_ = Phase::replying;
    reader_.reset();  // no keep-alive
    write_reply(http_error_reply(status), [this](error_code ec) {
      if (ec) return close();
      close_gracefully(true);
    });
  }

  void dispatch();

  void close_gracefully(bool drain) {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::draining;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain || stopping()) return close();
    // Read what the client is still sending so that closing does not reset the connection
    // before it has read our answer.
    buffer_.consume(buffer_.size());
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    drain_some();
  }

  void drain_some() {
    stream_.async_read_some(buffer_.prepare(16384), [this, self = shared_from_this()](error_code ec, size_t n) {
      guarded([&] {
        drained_ += n;
        if (ec || drained_ >= kDrainBytes) return close();
        buffer_.consume(buffer_.size());
        drain_some();
      });
    });
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  friend struct HttpServer::Impl;
  friend class ExchangeImpl;

  std::shared_ptr<HttpServer::Impl> impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  Phase phase_ = Phase::waiting;
  bool body_reading_ = false;
  bool no_more_ = false;  // the connection ends after this answer
  size_t drained_ = 0;
  // Under the server's mutex.
  std::list<std::weak_ptr<Connection>>::iterator place_;
  bool in_fresh_ = true;
};

namespace {

Result<void> as_result(error_code ec) {
  if (ec) return fail(FailureKind::cancelled);
  return {};
}

}  // namespace

// The exchange a handler sees, on its worker.
class ExchangeImpl final : public Exchange {
 public:
  explicit ExchangeImpl(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  std::optional<std::string_view> header(std::string_view name) const override { return c_->reader().field(name); }

  Result<std::string> read_body(size_t limit) override {
    if (body_read_) return body_;
    auto& reader = c_->reader();
    const auto length = reader.content_length();
    if (length && *length > limit) return fail(Failure::http_error(413));
    auto ec = c_->begin_body(limit);
    if (!ec && !reader.is_done()) ec = c_->await([&](auto done) { c_->read_body(std::move(done)); });
    if (ec == http::error::body_limit) return fail(Failure::http_error(413));
    if (ec) {
      aborted_ = true;
      return fail(FailureKind::cancelled);
    }
    body_ = reader.take_body();
    if (body_.size() > limit) return fail(Failure::http_error(413));
    body_read_ = true;
    return body_;
  }

  bool peer_closed() override {
    bool closed = true;
    const auto ec = c_->await([&](auto done) {
      closed = c_->peer_closed();
      done(error_code());
    });
    return ec || closed;
  }

  Result<void> send(const Reply& reply) override {
    answered_ = true;
    return checked(c_->await([&](auto done) { c_->write_reply(reply, std::move(done)); }));
  }

  Result<void> start_stream() override {
    answered_ = true;
    return checked(c_->await([&](auto done) { c_->write_stream_head(std::move(done)); }));
  }

  Result<void> write_frame(std::string_view frame) override {
    return checked(c_->await([&](auto done) {
      c_->write_raw(http::make_chunk(net::buffer(frame.data(), frame.size())), std::move(done));
    }));
  }

  Result<void> end_stream() override {
    return checked(c_->await([&](auto done) { c_->write_raw(http::make_chunk_last(), std::move(done)); }));
  }

  void abort() override { aborted_ = true; }

  bool aborted() const { return aborted_; }
  bool answered() const { return answered_; }

 private:
  Result<void> checked(error_code ec) {
    if (ec) aborted_ = true;
    return as_result(ec);
  }

  std::shared_ptr<Connection> c_;
  std::string body_;
  bool body_read_ = false;
  bool aborted_ = false;
  bool answered_ = false;
};

void Connection::dispatch() {
  phase_ = Phase::handler;
  {
    std::lock_guard l(impl_->mutex);
    settle_locked();
  }
  std::string_view target = reader_->target();
  target = target.substr(0, target.find('?'));
  const Route* route = nullptr;
  for (const auto& r : impl_->routes)
    if (r.path == target && r.method == reader_->method()) route = &r;
  if (!route) {
    phase_ = Phase::replying;
    return write_reply(http_error_reply(404), [this](error_code ec) {
      if (ec) return close();
      next();
    });
  }
  impl_->workers.post([self = shared_from_this(), route] {
    ExchangeImpl ex(self);
    std::optional<Reply> thrown;  // the answer to an exception (mapping it logs it)
    try {
      route->handler(ex);
    } catch (const std::exception& e) {
      thrown = failure_reply(Failure::runtime_error(boost::core::demangle(typeid(e).name())));
    } catch (...) {
      thrown = failure_reply(Failure::runtime_error("fw::model_server::UnknownException"));
    }
    const bool aborted = ex.aborted() || (thrown && ex.answered());
    const bool answered = ex.answered();
    self->on_strand([aborted, answered, thrown = std::move(thrown)](Connection& c) mutable {
      c.after_handler(aborted, answered, std::move(thrown));
    });
  });
}

void HttpServer::Impl::accept() {
  if (stopping.load()) return;
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](error_code ec, tcp::socket socket) {
    try {
      self->on_accept(ec, std::move(socket));
    } catch (const std::exception& e) {
      log::write(log::Level::error, "mlx_accept_failed", {{"failure", boost::core::demangle(typeid(e).name())}});
      self->accept();
    }
  });
}

void HttpServer::Impl::on_accept(error_code ec, tcp::socket socket) {
  if (stopping.load() || ec == net::error::operation_aborted) return;
  if (ec) {
    if (listener_broken(ec)) return fail_listener(ec);
    // Out of descriptors or memory (or a connection that went away before it was taken):
    // pause, and keep serving the connections already open.
    accept_pause.expires_after(next_pause);
    next_pause = std::min(next_pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptPauseLongest));
    accept_pause.async_wait([self = shared_from_this()](error_code e) {
      if (!e) self->accept();
    });
    return;
  }
  next_pause = kAcceptPauseFirst;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> evicted;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard l(mutex);
    if (fresh.size() + settled.size() >= cap) {
      while (!fresh.empty() && !evicted) {
        evicted = fresh.front().lock();
        if (!evicted) break;  // already on its way out; it frees its place by itself
        evicted->settle_locked();  // no longer a candidate
      }
      if (!evicted && fresh.size() + settled.size() >= cap) {
        socket.close(ignored);  // nothing to make room with: the newcomer goes
        accept();
        return;
      }
    }
    c = std::make_shared<Connection>(shared_from_this(), std::move(socket));
    c->listed(fresh.insert(fresh.end(), c));
  }
  if (evicted) evicted->on_strand([](Connection& e) { e.evict(); });
  c->on_strand([](Connection& conn) { conn.start(); });
  accept();
}

void HttpServer::Impl::fail_listener(const error_code& ec) {
  {
    std::lock_guard l(mutex);
    if (!failure) failure = Failure::runtime_error("fw::model_server::ListenFailed", ec.message());
    stopping.store(true);
  }
  changed.notify_all();
}

HttpServer::HttpServer(std::vector<Route> routes, HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->options = options;
}

HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::reserve() {
  error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return fail(Failure::runtime_error("fw::model_server::BindFailed", ec.message()));
  }
  return {};
}

void HttpServer::set_routes(std::vector<Route> routes) { impl_->routes = std::move(routes); }

Result<void> HttpServer::bind() {
  if (!impl_->acceptor.is_open()) TRY(reserve());
  error_code ec;
  impl_->acceptor.listen(impl_->options.backlog, ec);
  if (ec) return fail(Failure::runtime_error("fw::model_server::BindFailed", ec.message()));
  return {};
}

uint16_t HttpServer::port() const {
  error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {

size_t connection_cap(size_t configured) {
  if (configured > 0) return configured;
  rlimit r{};
  size_t limit = 1u << 20;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    limit = std::min<size_t>(limit, static_cast<size_t>(r.rlim_cur));
  return std::max<size_t>(1, limit - std::min(kDescriptorReserve, limit / 4));
}

}  // namespace

Result<void> HttpServer::run() {
  auto impl = impl_;
  impl->cap = connection_cap(impl->options.max_connections);
  impl->workers.start(std::max(1u, impl->options.workers), impl);
  net::post(impl->acceptor.get_executor(), [impl] { impl->accept(); });
  // The io_context has work while the acceptor or a connection is open; keep it running
  // through quiet moments until the end. Taken before any thread runs it: otherwise a request
  // served before this thread got here could leave it without work for a moment (the acceptor
  // closed, a handler still running on a worker), and every io thread would return for good.
  auto guard = net::make_work_guard(impl->ioc);
  std::vector<std::thread> io;
  for (unsigned i = 0; i < std::max(1u, impl->options.io_threads); ++i) {
    io.emplace_back([impl] {
      for (;;) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A connection's handler let something through; that connection has ended.
          log::write(log::Level::error, "mlx_connection_failed", {{"failure", boost::core::demangle(typeid(e).name())}});
        } catch (...) {
          log::write(log::Level::error, "mlx_connection_failed");
        }
      }
    });
  }
  std::unique_lock l(impl->mutex);
  impl->changed.wait(l, [&] { return impl->stopping.load(); });
  l.unlock();
  stop();  // also after a listener failure: close what waits
  l.lock();
  const bool drained = impl->changed.wait_for(l, kShutdownWait, [&] { return impl->fresh.empty() && impl->settled.empty(); });
  const auto failure = impl->failure;
  l.unlock();

  guard.reset();
  impl->ioc.stop();
  for (auto& t : io) t.join();
  impl->io_stopped.store(true);  // a worker still waiting on a socket gives up
  impl->workers.finish(drained);
  if (failure) return fail(*failure);
  return {};
}

void HttpServer::stop() {
  auto impl = impl_;
  {
    std::lock_guard l(impl->mutex);  // a waiter checks the flag under the mutex
    impl->stopping.store(true);
  }
  net::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_pause.cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard l(impl->mutex);
    for (auto* list : {&impl->fresh, &impl->settled})
      for (auto& w : *list)
        if (auto c = w.lock()) open.push_back(std::move(c));
  }
  impl->changed.notify_all();
  for (auto& c : open) c->on_strand([](Connection& conn) { conn.on_stop(); });
}

size_t HttpServer::open_connections() const {
  std::lock_guard l(impl_->mutex);
  return impl_->fresh.size() + impl_->settled.size();
}

}  // namespace fw::model_server
