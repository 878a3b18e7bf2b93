// StopText (chat/stop_text.h). The sequences are few (at most four) and short, so each
// piece is searched directly.
#include "chat/stop_text.h"

#include <algorithm>
#include <utility>

namespace fw::model_server {

StopText::StopText(std::vector<std::string> sequences) : sequences_(std::move(sequences)) {
  std::erase_if(sequences_, [](const std::string& s) { return s.empty(); });
}

StopText::Piece StopText::feed(std::string_view text) {
  Piece out;
  if (stopped_) {
    out.stopped = true;
    return out;
  }
  held_.append(text);
  size_t first = std::string::npos;
  for (const auto& s : sequences_) first = std::min(first, held_.find(s));
  if (first != std::string::npos) {
    out.text = held_.substr(0, first);
    out.stopped = stopped_ = true;
    held_.clear();
    return out;
  }
  // The longest tail that begins some sequence (shorter than it: a whole one was found above).
  size_t keep = 0;
  for (const auto& s : sequences_) {
    for (size_t n = std::min(s.size() - 1, held_.size()); n > keep; --n) {
      if (std::string_view(held_).substr(held_.size() - n) == std::string_view(s).substr(0, n)) {
        keep = n;
        break;
      }
    }
  }
  out.text = held_.substr(0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
  return out;
}

std::string StopText::finish() {
  if (stopped_) return {};
  return std::exchange(held_, std::string());
}

}  // namespace fw::model_server
