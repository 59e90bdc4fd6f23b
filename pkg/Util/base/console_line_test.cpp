#include "pkg/Util/base/console_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Util::console {
namespace {

// Reads from a fixed input a character at a time, as the console does, and tells how much
// is left for the next reader.
template <typename Char>
struct Input {
  std::basic_string<Char> text;
  size_t at = 0;
  bool operator()(Char& c) {
    if (at == text.size()) return false;
    c = text[at++];
    return true;
  }
  std::basic_string<Char> rest() const { return text.substr(at); }
};

struct LineCase {
  const char* input;
  bool read;
  const char* line;
  const char* rest;
};

TEST(GatherLine, TakesOneLineAndLeavesTheRest) {
  const LineCase cases[] = {
      {"", false, "", ""},
      {"\n", true, "", ""},
      {"yes\nno\n", true, "yes", "no\n"},
      {"yes\r\nno\r\n", true, "yes", "no\r\n"},
      {"last line", true, "last line", ""},
      // Only the carriage return before the break goes; one inside the line stays.
      {"a\rb\r\r\n", true, "a\rb\r", ""},
      {"\r\n", true, "", ""},
      {"two words \n", true, "two words ", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
    Input<char> input{c.input};
    std::string line;
    EXPECT_EQ(GatherLine(line, std::ref(input)), c.read);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(input.rest(), c.rest);
  }
}

TEST(GatherLine, ReadsWideCharactersTheSameWay) {
  Input<wchar_t> input{L"\u5b89\u88dd\r\nnext"};
  std::wstring line;
  EXPECT_TRUE(GatherLine(line, std::ref(input)));
  EXPECT_EQ(line, L"\u5b89\u88dd");
  EXPECT_EQ(input.rest(), L"next");
}

// A long line outgrows any room the text had, every character kept in order.
TEST(GatherLine, KeepsALineLongerThanItsRoom) {
  std::string typed(10000, 'p');
  typed[4321] = 'q';
  Input<char> input{typed + "\n"};
  std::string line;
  line.reserve(16);
  EXPECT_TRUE(GatherLine(line, std::ref(input)));
  EXPECT_EQ(line, typed);
}

}  // namespace
}  // namespace Util::console
