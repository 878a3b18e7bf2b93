// A raw HTTP/1.1 client over a loopback socket for the tests: it sends exactly the bytes
// a test writes (so half-sent bodies, chunked bodies and early closes can be staged) and
// reads one response, whatever its framing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fw::model_server::testing {

// A loopback port that was free a moment ago, for a server a test starts.
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// An environment variable's value, or null when it is unset or empty.
inline const char* env(const char* name) {
  const char* p = std::getenv(name);
  return p && *p ? p : nullptr;
}

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
};

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Sends as much as the peer accepts; false when the connection broke.
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response within the bound; nullopt on timeout or a connection that closed
  // before a complete head.
  std::optional<HttpResponse> read(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    deadline_ = std::chrono::steady_clock::now() + bound;
    std::string line;
    HttpResponse r;
    for (;;) {
      if (!read_line(line)) return std::nullopt;
      if (line.starts_with("HTTP/1.1 100")) {
        read_line(line);
        continue;
      }
      break;
    }
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(line.substr(9, 3));
    r.reason = line.size() > 13 ? line.substr(13) : "";
    while (read_line(line) && !line.empty()) {
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    if (r.headers.contains("content-length")) {
      if (!read_exact(std::stoul(r.headers["content-length"]), r.body)) return std::nullopt;
    } else if (r.headers["transfer-encoding"] == "chunked") {
      r.chunked = true;
      for (;;) {
        if (!read_line(line)) return r;  // ended abnormally: what arrived so far
        const size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          read_line(line);
          break;
        }
        std::string chunk;
        if (!read_exact(size, chunk)) return r;
        r.body += chunk;
        read_line(line);
      }
    }
    return r;
  }

  // Whether the server closed the connection (within the bound).
  bool closed_by_peer(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    deadline_ = std::chrono::steady_clock::now() + bound;
    while (fill()) buffer_.clear();
    return eof_;
  }

 private:
  bool fill() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool read_line(std::string& line) {
    for (;;) {
      const auto pos = buffer_.find("\r\n");
      if (pos != std::string::npos) {
        line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool read_exact(size_t n, std::string& out) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
  std::chrono::steady_clock::time_point deadline_;
};

inline std::string request(const std::string& method, const std::string& path, const std::string& body,
                           const std::optional<std::string>& key, const std::string& extra = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (key) r += "Authorization: Bearer " + *key + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra + "\r\n" + body;
  return r;
}

// One request on a fresh connection.
inline std::optional<HttpResponse> exchange(uint16_t port, const std::string& method, const std::string& path,
                                            const std::string& body, const std::optional<std::string>& key) {
  RawClient c(port);
  if (!c.connected() || !c.send(request(method, path, body, key))) return std::nullopt;
  return c.read();
}

}  // namespace fw::model_server::testing
