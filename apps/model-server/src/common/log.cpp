// The server's log (common/log.h): one line per record on standard error, the message
// first and its metadata after it, and the sink that tests replace.
#include "common/log.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

namespace fw::model_server::log {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::info)};
std::mutex g_mutex;
Sink g_sink;

void write_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

bool enabled(Level level) noexcept { return static_cast<int>(level) >= g_level.load(); }
void set_level(Level level) noexcept { g_level.store(static_cast<int>(level)); }

void write(Level level, std::string_view message, const Metadata& metadata) {
  if (!enabled(level)) return;
  std::string line(message);
  for (const auto& [key, value] : metadata) {
    line.push_back(' ');
    line += key;
    line.push_back('=');
    line += value;
  }
  std::lock_guard lock(g_mutex);
  if (g_sink)
    g_sink(level, line);
  else
    write_stderr(line);
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace fw::model_server::log
