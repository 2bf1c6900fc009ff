// The diagnostic log: every message is one line, whatever text it carries.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "qvn_logging.h"

namespace {

// A message passed through "%s" and the single line the log file should then hold.
struct Case {
  const char* what;
  std::string message;
  std::string line;  // what the log file holds, without its newline
};

// Control bytes and DEL become backslash escapes and trailing newlines are dropped, yet a trailing
// carriage return is escaped and kept; bytes above 127 and literal backslashes pass through
// unchanged.
TEST(DiagnosticLog, ControlCharactersAreEscapedAndEachMessageIsOneLine) {
  const Case cases[] = {
      {"plain text", "Records created Successfully!", "Records created Successfully!"},
      {"newline inside", "a\nb", "a\\nb"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"other controls and DEL", "\x01\x1b\x1f\x7f", "\\x01\\x1b\\x1f\\x7f"},
      {"trailing newline of a format", "TB: Delete peer [5]\n", "TB: Delete peer [5]"},
      {"several trailing newlines", "done\n\n", "done"},
      {"newline inside and at the end", "a\nb\n", "a\\nb"},
      {"only a newline", "\n", ""},
      {"a trailing carriage return stays visible", "name\r", "name\\r"},
      {"bytes above 127 and the backslash are kept", "caf\xC3\xA9 \\n \xFF", "caf\xC3\xA9 \\n \xFF"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each comparison sees only that message's line.
    LogCapture log;
    qvn_log(QVN_LOG_INFORMATION, "%s", c.message.c_str());
    EXPECT_EQ(log.text(), c.line + "\n") << "case: " << c.what;
  }
}

// A newline inside a peer-supplied name is escaped, so the forged "[4] ..." text stays within the
// one line, which still begins with the real "[4] " prefix.
TEST(DiagnosticLog, APeerNameCannotWriteALineOfItsOwn) {
  LogCapture log;
  const std::string peerName = "x.txt\n[4] forged():1 File[f] - Access granted";
  QVN_LOG(4, "Received filename %s", peerName.c_str());
  std::string text = log.text();
  ASSERT_FALSE(text.empty());
  // The only newline left is the one ending the line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find("Received filename x.txt\\n[4] forged():1"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[4] ", 0), 0u) << "the prefix is unchanged: " << text;
}

// Cutting happens before escaping, so the escaped line may exceed 1023 characters: 1022 'a', \x01
// and "zz" are cut to 1022 'a' plus \x01, which escapes to 1026 characters, and 1020 'a' plus four
// newlines keep three newlines after the cut, which are then dropped as trailing.
TEST(DiagnosticLog, TheFormattedMessageIsCutAt1023CharactersBeforeEscaping) {
  const Case cases[] = {
      {"1023 characters whole", std::string(1023, 'a'), std::string(1023, 'a')},
      {"1024 characters cut", std::string(1024, 'a'), std::string(1023, 'a')},
      {"a control at the cut is escaped past 1023", std::string(1022, 'a') + "\x01" + "zz",
       std::string(1022, 'a') + "\\x01"},
      {"newlines cut off the end are dropped", std::string(1020, 'a') + "\n\n\n\nzz",
       std::string(1020, 'a')},
      {"all controls fit escaped", std::string(1023, '\x02'), [] {
         std::string escaped;
         // 1023 control bytes escape to 4092 characters.
         for (int i = 0; i < 1023; ++i) escaped += "\\x02";
         return escaped;
       }()},
  };
  for (const Case& c : cases) {
    LogCapture log;
    qvn_log(QVN_LOG_ERROR, "%s", c.message.c_str());
    EXPECT_EQ(log.text(), c.line + "\n") << "case: " << c.what;
  }
}

}  // namespace
