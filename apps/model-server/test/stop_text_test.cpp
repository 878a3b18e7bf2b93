// The stop sequences over content that arrives in pieces: text before the first occurrence
// goes out, a tail that may begin one waits, and nothing after a match goes out.
#include <gtest/gtest.h>

#include "chat/stop_text.h"

namespace fw::model_server {
namespace {

TEST(StopText, CutsBeforeTheFirstOccurrenceAcrossPieces) {
  struct Case {
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::string out;  // all that went out, the end's tail included
    bool stopped;
  };
  const std::vector<Case> cases = {
      {{"END"}, {"one two END three"}, "one two ", true},
      {{"END"}, {"one E", "N", "D three"}, "one ", true},
      {{"END"}, {"one E", "NX two"}, "one ENX two", false},
      {{"END"}, {"tail E"}, "tail E", false},                // held back, then given at the end
      {{"ab", "b"}, {"xab"}, "x", true},                     // the earliest occurrence wins
      {{"bc", "abcd"}, {"xab", "cd"}, "x", true},            // the longer one starts earlier
      {{"\xC3\xA9t\xC3\xA9"}, {"caf\xC3\xA9", "t\xC3\xA9!"}, "caf", true},
      {{"stop"}, {"", "sto", "", "p"}, "", true},
  };
  for (const auto& c : cases) {
    StopText s(c.stops);
    std::string out;
    bool stopped = false;
    for (const auto& p : c.pieces) {
      auto piece = s.feed(p);
      EXPECT_FALSE(stopped && !piece.text.empty()) << c.out;  // nothing after a match
      out += piece.text;
      stopped = stopped || piece.stopped;
    }
    out += s.finish();
    EXPECT_EQ(out, c.out) << c.pieces.front();
    EXPECT_EQ(stopped, c.stopped) << c.pieces.front();
    EXPECT_EQ(s.stopped(), c.stopped);
  }
}

}  // namespace
}  // namespace fw::model_server
