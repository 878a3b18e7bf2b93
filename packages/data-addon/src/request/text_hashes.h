// SHA-256 of the long texts of a request, taken while the request is still being read: the
// reader tells a follower (fw::json::StringFollower) of each long text of a member whose key was
// named through hash_texts_of, and a thread of its own hashes the text's bytes as they are
// decoded. A decoder that needs such a text's hash asks for it here (hash_of) instead of hashing
// the whole text once the request is read. The hashes are those of the decoded bytes, the same
// as content_sha256_hex gives.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace data::request {

// Texts under this size are not followed (a thread costs more than it saves).
inline constexpr size_t kFollowedTextBytes = 256 * 1024;

// Long texts of members with this key are hashed while read, in every request from now on (the
// first such text of each request only). Registered once at start by the module that asks for
// the hashes.
void hash_texts_of(std::string_view key);

class TextHashes final : public fw::json::StringFollower {
 public:
  TextHashes() = default;
  TextHashes(const TextHashes&) = delete;
  TextHashes& operator=(const TextHashes&) = delete;
  // The hashes nobody asked for are stopped.
  ~TextHashes() override;

  size_t min_bytes() const noexcept override { return kFollowedTextBytes; }
  bool follows(std::string_view key, size_t raw_bytes) override;
  void started(std::shared_ptr<std::string> text) override;
  void grew(size_t decoded_bytes) override;
  void ended(const fw::json::Value* value) override;

  // The hash (64 lower-case hex digits) of `text` when it is the holder of a text read through
  // this follower to its end; else an invalid future.
  std::shared_future<std::string> hash_of(const std::shared_ptr<const std::string>& text);

  struct Run;

 private:
  struct Followed {
    std::shared_ptr<Run> run;
    std::shared_future<std::string> hash;
    bool asked = false;
  };
  void stop(Followed& followed);
  std::vector<Followed> followed_;
  bool open_ = false;  // the last of followed_ is still being read
};

// The follower of the request being read on this thread (read_request installs one), or nullptr.
TextHashes* current_text_hashes() noexcept;

// Installs `hashes` as this thread's follower for its lifetime (the one before it comes back).
class TextHashesScope {
 public:
  explicit TextHashesScope(TextHashes* hashes) noexcept;
  ~TextHashesScope();
  TextHashesScope(const TextHashesScope&) = delete;
  TextHashesScope& operator=(const TextHashesScope&) = delete;

 private:
  TextHashes* previous_;
};

}  // namespace data::request
