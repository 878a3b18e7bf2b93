// The kept texts live in one small list under a lock: a text is given back on the host's
// thread (when its string is collected) and taken on whichever thread writes the next reply.
#include "base/spare_text.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace data::spare_text {
namespace {

// A text of less room is not worth keeping: it is cheap to make again.
constexpr size_t kLeastRoom = size_t{1} << 20;
constexpr size_t kKeptTexts = 4;

struct Kept {
  std::mutex mu;
  std::vector<std::string> texts;
  size_t room = 0;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: texts may be given back during exit
  return *k;
}

}  // namespace

std::string take(size_t room) {
  std::string out;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    auto best = k.texts.end();
    for (auto it = k.texts.begin(); it != k.texts.end(); ++it)
      if (it->capacity() >= room && (best == k.texts.end() || it->capacity() < best->capacity())) best = it;
    if (best != k.texts.end()) {
      out = std::move(*best);
      k.texts.erase(best);
      k.room -= out.capacity();
      return out;
    }
  }
  out.reserve(room);
  return out;
}

void give(std::string&& text) noexcept {
  std::string held = std::move(text);
  const size_t room = held.capacity();
  if (room < kLeastRoom || room > kKeptRoom) return;
  held.clear();
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  // Room is made by freeing the texts of least room first: a long reply needs a long text.
  while (!k.texts.empty() && (k.texts.size() >= kKeptTexts || k.room + room > kKeptRoom)) {
    auto least = std::min_element(k.texts.begin(), k.texts.end(),
                                  [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (least->capacity() > room) return;  // the kept ones are longer: this one goes
    k.room -= least->capacity();
    k.texts.erase(least);
  }
  k.room += room;
  k.texts.push_back(std::move(held));
}

void release() noexcept {
  std::vector<std::string> freed;
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  freed.swap(k.texts);
  k.room = 0;
}

size_t kept_room() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  return k.room;
}

}  // namespace data::spare_text
