// The "stop" sequences of a chat request over the content as it is generated: the text
// before the first occurrence of any of them goes out, and a tail that could still grow into
// one is held back until the next piece shows whether it does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fw::model_server {

class StopText {
 public:
  explicit StopText(std::vector<std::string> sequences);

  struct Piece {
    std::string text;      // what may go out now
    bool stopped = false;  // a sequence occurred: nothing after `text` goes out
  };
  // The next piece of content.
  Piece feed(std::string_view text);
  // The end of the content: the tail held back, which no sequence completed.
  std::string finish();
  bool stopped() const { return stopped_; }

 private:
  std::vector<std::string> sequences_;
  std::string held_;
  bool stopped_ = false;
};

}  // namespace fw::model_server
