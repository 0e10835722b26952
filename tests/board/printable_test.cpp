// Strings from the image reach the terminal escaped: control characters, C1 controls and stray
// bytes as \xNN, UTF-8 as it is.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "images.h"

using vboard::printable;

// Checks the escaping at two levels. This test calls printable() directly on a table of texts; the
// next one runs the vboard program on an image whose assertion text holds escape codes and
// searches everything it printed.
TEST(Printable, EscapesWhatATerminalWouldActOn) {
  struct Case {
    char const* name;
    std::string text, shown;
  };
  // The text with the NUL gives its length, 8, since a plain literal would end there. In the C1
  // cases the "2J" is added separately: written straight after \x9b, the 2 would be read as one
  // more hex digit.
  for (Case const& c : {
           Case{"plain", "../src/sysinit", "../src/sysinit"},
           Case{"CSI", "\x1b[31mred", "\\x1B[31mred"},
           Case{"newline, tab, NUL, DEL", std::string("a\nb\tc\0d\x7f", 8), "a\\x0Ab\\x09c\\x00d\\x7F"},
           Case{"C1 CSI as UTF-8", std::string("\xc2\x9b") + "2J", "\\xC2\\x9B2J"},
           Case{"stray byte", std::string("\x9b") + "2J", "\\x9B2J"},
           Case{"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7 \xc2\xa0",
                "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7 \xc2\xa0"},
           Case{"overlong and surrogate", "\xc0\xaf \xed\xa0\x80", "\\xC0\\xAF \\xED\\xA0\\x80"},
           Case{"cut short", "ab\xe2\x82", "ab\\xE2\\x82"},
       }) {
    EXPECT_EQ(printable(c.text), c.shown) << c.name;
  }
}

TEST(Printable, TimelineShowsAnAssertionsEscapeCodesEscaped) {
  std::string const out = ::testing::TempDir() + "/printable-" + std::to_string(getpid());
  int const raw = std::system((std::string(VBOARD) + " " + imagePath("escape_text") + " --time 1ms > " + out).c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  std::ifstream file(out, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // The raw bytes must be absent from the whole output, not just from the assertion's line.
  EXPECT_EQ(text.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(text.str().find('\x9b'), std::string::npos);
  EXPECT_NE(text.str().find("TRAP: AssertionFailure(\"\\x1B[2J\\x1B[31mred\\x0A\\x9B2J\", 7)"), std::string::npos)
      << text.str();
}
