// The hashing thread that follows a long request text while it is decoded, and the answer
// to hash_of. At most one text per request is followed; without a thread the hash is taken
// when asked for.
#include "request/text_hashes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "base/sha256.h"

namespace data::request {

namespace {

// The state word of a followed text: how many of its decoded bytes are final, and two marks.
constexpr uint64_t kEnded = uint64_t{1} << 62;
constexpr uint64_t kStopped = uint64_t{1} << 63;
constexpr uint64_t kSizeBits = kEnded - 1;
// Bytes hashed at one go: a stop is seen within one of them.
constexpr size_t kHashStep = 256 * 1024;

std::mutex keys_mutex;
std::vector<std::string> followed_keys;  // under keys_mutex
std::atomic<bool> any_key{false};

thread_local TextHashes* current = nullptr;

}  // namespace

struct TextHashes::Run {
  // Held while hashed, so the bytes never go under the hashing thread.
  std::shared_ptr<std::string> text;
  const char* bytes = nullptr;
  std::atomic<uint64_t> state{0};
};

namespace {

// The hashing thread: follows the decoded bytes as they become final, to the end or a stop.
std::string hash_run(const std::shared_ptr<TextHashes::Run>& run) {
  fw::Sha256 sha;
  size_t hashed = 0;
  for (;;) {
    const uint64_t state = run->state.load(std::memory_order_acquire);
    if ((state & kStopped) != 0) return std::string();
    const size_t ready = static_cast<size_t>(state & kSizeBits);
    if (ready > hashed) {
      const size_t n = std::min(ready - hashed, kHashStep);
      sha.update(run->bytes + hashed, n);
      hashed += n;
      continue;
    }
    if ((state & kEnded) != 0) return fw::hex_lower(sha.finish());
    run->state.wait(state, std::memory_order_acquire);
  }
}

void tell(TextHashes::Run& run, uint64_t state) {
  run.state.store(state, std::memory_order_release);
  run.state.notify_one();
}

}  // namespace

void hash_texts_of(std::string_view key) {
  std::lock_guard lock(keys_mutex);
  if (std::find(followed_keys.begin(), followed_keys.end(), key) == followed_keys.end())
    followed_keys.emplace_back(key);
  any_key.store(true, std::memory_order_release);
}

TextHashes::~TextHashes() {
  for (Followed& followed : followed_)
    if (!followed.asked) stop(followed);
}

bool TextHashes::follows(std::string_view key, size_t raw_bytes) {
  if (raw_bytes < kFollowedTextBytes || key.empty() || !any_key.load(std::memory_order_acquire)) return false;
  // One text per request: the one request that asks for such a hash (an import's append)
  // carries one, and any other request with several long texts of the key (a search over
  // chapters, a batch of saves) would otherwise start a thread for each of them, to hash
  // texts nobody asks for.
  if (!followed_.empty()) return false;
  std::lock_guard lock(keys_mutex);
  return std::find(followed_keys.begin(), followed_keys.end(), key) != followed_keys.end();
}

void TextHashes::started(std::shared_ptr<std::string> text) {
  if (open_) {
    stop(followed_.back());
    followed_.pop_back();
    open_ = false;
  }
  auto run = std::make_shared<Run>();
  run->bytes = text->data();
  run->text = std::move(text);
  Followed followed{run, {}, false};
  auto task = [run] { return hash_run(run); };
  try {
    followed.hash = std::async(std::launch::async, task).share();
  } catch (const std::system_error&) {
    // No thread to be had: the hash is taken when asked for, once the text is read.
    followed.hash = std::async(std::launch::deferred, task).share();
  }
  followed_.push_back(std::move(followed));
  open_ = true;
}

void TextHashes::grew(size_t decoded_bytes) {
  if (open_) tell(*followed_.back().run, decoded_bytes);
}

void TextHashes::ended(const fw::json::Value* value) {
  if (!open_) return;
  open_ = false;
  Followed& last = followed_.back();
  // Only a value held through the very holder that was hashed has these bytes.
  if (value == nullptr || value->shared_text().get() != last.run->text.get()) {
    stop(last);
    followed_.pop_back();
    return;
  }
  tell(*last.run, static_cast<uint64_t>(last.run->text->size()) | kEnded);
}

std::shared_future<std::string> TextHashes::hash_of(const std::shared_ptr<const std::string>& text) {
  if (!text) return {};
  const size_t ended = open_ ? followed_.size() - 1 : followed_.size();
  for (size_t i = 0; i < ended; ++i) {
    if (followed_[i].run->text.get() != text.get()) continue;
    followed_[i].asked = true;
    return followed_[i].hash;
  }
  return {};
}

void TextHashes::stop(Followed& followed) {
  followed.run->state.fetch_or(kStopped, std::memory_order_release);
  followed.run->state.notify_one();
}

TextHashes* current_text_hashes() noexcept { return current; }

TextHashesScope::TextHashesScope(TextHashes* hashes) noexcept : previous_(current) { current = hashes; }

TextHashesScope::~TextHashesScope() { current = previous_; }

}  // namespace data::request
