// Reasoning blocks of model_runtime/reasoning.h: the configuration a model's family gives,
// whether a prompt ends inside a block, the collector and splitter that follow generated text
// piece by piece (markers may be cut between pieces), and the thinking budget.
#include "model_runtime/reasoning.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fw::runtime {

// Built once, on the first call, and returned by reference to a static, so its address stays valid
// for the collectors and splitters that keep a pointer to it.
const ReasoningConfiguration& qwen3_reasoning() {
  static const ReasoningConfiguration config = [] {
    ReasoningConfiguration c;
    c.start = "<think>";
    c.end = "</think>";
    c.prompt = ReasoningConfiguration::Prompt::template_flag;
    c.flag_key = "enable_thinking";
    c.flag_default = true;
    c.budget_transition = std::pair<std::string, std::string>{"\n\nTime is up; answering now.\n", "\n\n"};
    c.special_delimiters = true;
    return c;
  }();
  return config;
}

std::pair<std::string, std::string> immediate_budget_transition() { return {"", "\n\n"}; }

std::optional<ReasoningConfiguration> reasoning_configuration(const ModelInfo& info) {
  switch (info.architecture) {
    case Architecture::Qwen3:
    case Architecture::Qwen35Text:
    case Architecture::Qwen35: return qwen3_reasoning();
  }
  return std::nullopt;
}

// Only the last start marker counts: "<think>\n" ends inside, while "<think>\n\n</think>\n\n" does
// not, because an end marker follows it.
bool prompt_ends_inside_reasoning(std::string_view prompt, const ReasoningConfiguration& config) {
  if (config.start.empty()) return false;
  const size_t start = prompt.rfind(config.start);
  if (start == std::string_view::npos) return false;
  const auto after = prompt.substr(start + config.start.size());
  // An empty marker must be skipped, since find("") succeeds at position 0 and would make every
  // block look closed.
  if (!config.end.empty() && after.find(config.end) != std::string_view::npos) return false;
  for (const auto& e : config.implicit_ends)
    if (!e.empty() && after.find(e) != std::string_view::npos) return false;
  return true;
}

namespace {
size_t longest(const ReasoningConfiguration& c) {
  size_t n = std::max(c.start.size(), c.end.size());
  for (const auto& e : c.implicit_ends) n = std::max(n, e.size());
  return n;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  // An empty suffix never matches, so an unset delimiter cannot open or close a block at every
  // byte.
  return !suffix.empty() && s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

// Keeps the address of config, not a copy, so config must outlive the collector. The optional from
// reasoning_configuration holds its own copy and has to be kept alive too.
ReasoningCollector::ReasoningCollector(const ReasoningConfiguration& config, bool inside)
    : config_(&config), inside_(inside) {}

void ReasoningCollector::feed(std::string_view piece) {
  // Delimiters are matched at the end of the text so far, one token at a time.
  for (const char ch : piece) {
    tail_.push_back(ch);
    // A match needs at most the longest delimiter's bytes, so older ones can go. With a longest
    // delimiter of 8 bytes the tail grows to 24, and the 25th byte cuts it back to 8.
    if (tail_.size() > 2 * longest(*config_) + 8) tail_.erase(0, tail_.size() - longest(*config_));
    if (inside_) {
      bool close = ends_with(tail_, config_->end);
      for (const auto& e : config_->implicit_ends) close = close || ends_with(tail_, e);
      if (close) {
        inside_ = false;
        // Once a block has closed, a later start marker no longer reopens it here;
        // ReasoningSplitter does switch back.
        closed_ = true;
        tail_.clear();
      }
    } else if (!closed_ && ends_with(tail_, config_->start)) {
      inside_ = true;
      tail_.clear();
    }
  }
}

ReasoningSplitter::ReasoningSplitter(const ReasoningConfiguration& config, bool inside)
    : config_(&config), inside_(inside), strip_leading_(inside) {}

void ReasoningSplitter::emit(std::vector<ReasoningSegment>& out, bool reasoning, std::string text) {
  // Newlines after a marker are dropped even across pieces: "\n" then "\nHi" yields just "Hi", as
  // the flag stays set until other text arrives.
  if (strip_leading_) {
    const size_t first = text.find_first_not_of('\n');
    text.erase(0, first == std::string::npos ? text.size() : first);
    if (text.empty()) return;
    strip_leading_ = false;
  }
  if (text.empty()) return;
  if (!out.empty() && out.back().reasoning == reasoning)
    out.back().text += text;
  else
    out.push_back({reasoning, std::move(text)});
}

std::vector<ReasoningSegment> ReasoningSplitter::process(std::string_view text) {
  std::vector<ReasoningSegment> out;
  pending_.append(text);
  for (;;) {
    // Inside: look for the end (or an implicit end); outside: for the start.
    std::vector<std::string_view> wanted;
    if (inside_) {
      wanted.push_back(config_->end);
      for (const auto& e : config_->implicit_ends) wanted.push_back(e);
    } else {
      wanted.push_back(config_->start);
    }
    size_t at = std::string::npos, length = 0;
    for (const auto w : wanted) {
      if (w.empty()) continue;
      const size_t p = pending_.find(w);
      // The earliest delimiter wins. On a tie the first in wanted stays, and npos is never below
      // at, so a miss changes nothing.
      if (p < at) at = p, length = w.size();
    }
    if (at != std::string::npos) {
      // The text before the marker belongs to the side being left, so it is emitted before inside_
      // flips; the marker itself is dropped.
      emit(out, inside_, pending_.substr(0, at));
      pending_.erase(0, at + length);
      inside_ = !inside_;
      strip_leading_ = true;
      continue;
    }
    // Keep back a tail that could begin a delimiter.
    size_t hold = 0;
    for (const auto w : wanted)
      for (size_t k = std::min(w.size() - (w.empty() ? 0 : 1), pending_.size()); k > hold; --k)
        if (std::string_view(pending_).substr(pending_.size() - k) == w.substr(0, k)) {
          // The longest tail that is a proper prefix of a delimiter is held. Inside a block,
          // "ok</thi" emits "ok" and keeps the 5 bytes "</thi" for the next call.
          hold = k;
          break;
        }
    emit(out, inside_, pending_.substr(0, pending_.size() - hold));
    pending_.erase(0, pending_.size() - hold);
    return out;
  }
}

std::vector<ReasoningSegment> ReasoningSplitter::finish() {
  std::vector<ReasoningSegment> out;
  // No more text can complete a held marker, so the tail comes out as ordinary text of the current
  // side.
  emit(out, inside_, std::exchange(pending_, {}));
  return out;
}

ThinkingBudget::ThinkingBudget(const ReasoningConfiguration& config, bool inside, int64_t max_reasoning,
                               int64_t min_answer, int64_t max_output, std::vector<int32_t> transition)
    : collector_(config, inside), transition_(std::move(transition)) {
  // The block must be closed, transition included, early enough to leave the minimum answer.
  const int64_t room = max_output - min_answer - static_cast<int64_t>(transition_.size());
  // With max_output 100, min_answer 20 and a 5-token transition, room is 75, which caps a
  // max_reasoning of 200. A negative room becomes 0.
  limit_ = std::max<int64_t>(0, std::min(max_reasoning, room));
}

std::optional<int32_t> ThinkingBudget::forced() const {
  // Tested before inside(), because the transition's own text may close the block while some of
  // its tokens are still to come.
  if (forcing_) return forced_at_ < transition_.size() ? std::optional(transition_[forced_at_]) : std::nullopt;
  if (done_ || !collector_.inside() || reasoning_tokens_ < limit_ || transition_.empty()) return std::nullopt;
  return transition_[0];
}

void ThinkingBudget::process(std::span<float> logits) const {
  const auto id = forced();
  // Without a forced id, or with one outside the row, the logits stay untouched.
  if (!id || *id < 0 || static_cast<size_t>(*id) >= logits.size()) return;
  const float keep = logits[*id];
  std::fill(logits.begin(), logits.end(), -std::numeric_limits<float>::infinity());
  // The forced id needs a finite logit: Sampler skips negative infinity, so this leaves it as the
  // only candidate.
  logits[*id] = std::isinf(keep) || std::isnan(keep) ? 0.0f : keep;
}

void ThinkingBudget::did_sample(int32_t id, std::string_view piece) {
  // Both values are read before feed(), which can change the collector's state and with it what
  // forced() returns.
  const auto f = forced();
  const bool was_inside = collector_.inside();
  collector_.feed(piece);
  if (f && *f == id) {
    forcing_ = true;
    // done_ keeps the budget from starting a second transition, even if the collector is still
    // inside.
    if (++forced_at_ >= transition_.size()) forcing_ = false, done_ = true;
  } else if (was_inside && collector_.inside()) {
    // Counts only tokens that begin and end inside the block, so those completing a marker, and
    // the forced ones, use no budget.
    ++reasoning_tokens_;
  }
}

}  // namespace fw::runtime
