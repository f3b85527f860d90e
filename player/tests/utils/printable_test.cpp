// Outside text in a message: printable characters kept, everything else
// escaped, and the whole capped.
#include "utils/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

TEST(PrintableText, KeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Invalid MIT-MAGIC-COOKIE-1 key", "Invalid MIT-MAGIC-COOKIE-1 key"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},                          // an escape sequence and a bell
      {"caf\xc3\xa9 \xe3\x81\x82", "caf\xc3\xa9 \xe3\x81\x82"},  // UTF-8 kept
      {"\xc3", "\\xc3"},                                         // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                                // an overlong form
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},  // the C1 control CSI
      {"a\xe2\x80\xae"
       "b",
       "a\\xe2\\x80\\xaeb"},  // a right-to-left override
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.out;
}

TEST(PrintableText, LongTextIsCutWithItsSize) {
  EXPECT_EQ(printable_text(std::string(10, 'x'), 10), std::string(10, 'x'));
  EXPECT_EQ(printable_text(std::string(11, 'x'), 10), std::string(10, 'x') + "... (11 bytes in all)");
  // An escaped byte counts as the four characters it shows as, and is never cut in two.
  EXPECT_EQ(printable_text("abc\x01"
                           "def",
                           6),
            "abc... (7 bytes in all)");
  const std::string huge(0xFFFF * 4, '\x1b');
  const std::string shown = printable_text(huge);
  EXPECT_LE(shown.size(), kPrintableChars + 30);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_NE(shown.find("(262140 bytes in all)"), std::string::npos) << shown;
}

}  // namespace
}  // namespace velk
