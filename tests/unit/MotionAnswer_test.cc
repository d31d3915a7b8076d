// The motion states that one piece of a camera's motion answer reports.
#include "grandeye/MotionAnswer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> States(const char* text) {
  const MotionStates m = ReadMotionStates(text);
  return std::vector<int>(m.states, m.states + m.count);
}

TEST(MotionAnswer, ShortMotionIsReportedAndThePieceEndsInItsLastState) {
  struct Case {
    const char* piece;
    std::vector<int> states;
  };
  const Case cases[] = {
      {"alarm=1\r\n", {1}},
      {"alarm=0\r\n", {0}},
      {"alarm=1\r\nalarm=0\r\n", {1, 0}},                        // on and off again between two polls
      {"alarm=1\r\nalarm=0\r\nalarm=1\r\nalarm=0\r\n", {1, 0}},  // twice
      {"alarm=0\r\nalarm=1\r\n", {1}},                           // ends on
      {"alarm=1\r\nalarm=0\r\nalarm=1\r\n", {1}},
      {"alarm=0 alarm=1 alarm=0", {1, 0}},                       // anywhere in the text
      {"alarm=10", {1}},                                         // substring tests, as the camera's text is matched
      {"nothing here", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(States(c.piece), c.states) << c.piece;
  EXPECT_TRUE(States(nullptr).empty());
}

}  // namespace
