// The command line's log level, which both modes take: parsed here, and kept out of what the
// window gets to parse; and the headless tracker's values that are read as numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entry/CommandLine.h"

namespace {

// Feeds argument lists to CommandLine::Parse and checks the mode, log level, error text and window
// arguments that come back. The helper Parse puts a program name in front, as main's argv has one,
// and parks the strings in a static list, because the parsed result is read after the helper has
// returned. WindowArgs then turns the window's pointer array back into strings that a table row
// can be compared with. Both tests walk such tables, one row per command line.
CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillmark");
  std::vector<char*> argv;
  // Growing the outer vector moves the inner ones, which hand over their buffers, so pointers from
  // earlier calls stay valid.
  static std::vector<std::vector<std::string>> keep;  // window_args point into these
  keep.push_back(std::move(args));
  for (auto& a : keep.back()) argv.push_back(a.data());
  return CommandLine::Parse(static_cast<int>(argv.size()), argv.data());
}

// Expects a null pointer as the last entry, like argv's, and leaves it out: {"quillmark",
// "--url=x", nullptr} gives two strings. An empty array gives an empty list.
std::vector<std::string> WindowArgs(const CommandLine& cl) {
  std::vector<std::string> out;
  if (cl.window_args.empty()) return out;
  EXPECT_EQ(cl.window_args.back(), nullptr);
  for (size_t i = 0; i + 1 < cl.window_args.size(); ++i) out.emplace_back(cl.window_args[i]);
  return out;
}

}  // namespace

TEST(CommandLine, LogLevelInBothModes) {
  using Mode = CommandLine::Mode;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    // nullopt means no level was given, which differs from an explicit 0.
    std::optional<int32_t> level;
    std::vector<std::string> window;  // kWindow: what the window parses
    // Compared in every row, so an empty text also asserts that no error was reported.
    std::string error;                // kUsageError
  } cases[] = {
      {"window, no level",
       {"--url=http://h/"},
       Mode::kWindow,
       std::nullopt,
       {"quillmark", "--url=http://h/"},
       ""},
      {"window, level and value apart",
       {"--log-level", "2", "--url=x"},
       Mode::kWindow,
       2,
       {"quillmark", "--url=x"},
       ""},
      {"window, level joined; the last counts",
       {"--log-level=1", "--url=x", "--log-level=0"},
       Mode::kWindow,
       0,
       {"quillmark", "--url=x"},
       ""},
      {"window, after -- everything is the window's",
       {"--", "--log-level", "2"},
       Mode::kWindow,
       std::nullopt,
       {"quillmark", "--", "--log-level", "2"},
       ""},
      {"headless",
       {"--headless", "--process", "x", "--log-level", "3"},
       Mode::kHeadless,
       3,
       {},
       ""},
      {"headless, joined",
       {"--headless", "--log-level=2", "--process", "x"},
       Mode::kHeadless,
       2,
       {},
       ""},
      {"not a number",
       {"--log-level", "high"},
       Mode::kUsageError,
       std::nullopt,
       {},
       "--log-level needs a whole number from 0, not 'high'"},
      {"below 0",
       {"--headless", "--process", "x", "--log-level", "-1"},
       Mode::kUsageError,
       std::nullopt,
       {},
       "--log-level needs a whole number from 0, not '-1'"},
      {"empty joined",
       {"--log-level="},
       Mode::kUsageError,
       std::nullopt,
       {},
       "--log-level needs a whole number from 0, not ''"},
      {"no value",
       {"--url=x", "--log-level"},
       Mode::kUsageError,
       std::nullopt,
       {},
       "--log-level needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.mode, c.mode) << cl.error;
    EXPECT_EQ(cl.log_level, c.level);
    EXPECT_EQ(cl.error, c.error);
    if (c.mode == Mode::kWindow) {
      EXPECT_EQ(WindowArgs(cl), c.window);
    }
  }
}

// The bounds are those of int32_t: 2147483647 is the largest sid taken. 4294967296 is 2^32, which
// would pass as 0 if it were cut to 32 bits, and -2147483648 fits the type but is negative.
TEST(CommandLine, SidIsAWholeNumberFromZero) {
  struct Case {
    const char* sid;
    std::optional<int32_t> parsed;  // nullopt: a usage error
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"2147483647", INT32_MAX},
      {"-5", std::nullopt},
      {"-2147483648", std::nullopt},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    // --headless and --process are both present, so the sid alone decides whether the row is a
    // usage error.
    CommandLine cl = Parse({"--headless", "--process", "x", "--sid", c.sid});
    if (c.parsed) {
      EXPECT_EQ(cl.mode, CommandLine::Mode::kHeadless) << cl.error;
      EXPECT_EQ(cl.headless.sid, c.parsed);
    } else {
      EXPECT_EQ(cl.mode, CommandLine::Mode::kUsageError);
      EXPECT_EQ(cl.error, std::string("--sid needs a whole number from 0, not '") + c.sid + "'");
    }
  }
}
