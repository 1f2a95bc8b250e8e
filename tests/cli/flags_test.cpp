// The command-line parser's rules, as a table of argument lists.
#include "cli/flags.h"

#include <gtest/gtest.h>

#include "tests/support/names.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qj {
namespace {

// The four string options a successful parse must leave behind; rows that expect help, version or
// an error leave it empty, because the test reads it only when the status is ok.
struct Want {
  std::string dir, prefix, out, title;
};

// One row of the table: the argument list, the status and exact message text the parser must
// return, and the options it must set. PrintTo prints only the row's description, so a failing row
// is reported by that text rather than by a dump of its fields.
struct FlagCase {
  const char* what;
  std::vector<std::string> args;
  ParseStatus status;
  std::string message;
  Want want;
  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.what; }
};

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

// Each row parses into a fresh Options, so any option no flag sets keeps its default. The message
// is compared on every row, which means the ok, help and version rows all require it to be empty.
TEST_P(FlagsTest, Parses) {
  const FlagCase& c = GetParam();
  Options o;
  ParseResult r = parseFlags(c.args, o);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.message, c.message);
  // On help, version or an error the options are not checked. "-prefix P -dir" may therefore leave
  // prefix set to P before the missing value ends the parse.
  if (c.status == ParseStatus::ok) {
    EXPECT_EQ(o.dir, c.want.dir);
    EXPECT_EQ(o.prefix, c.want.prefix);
    EXPECT_EQ(o.out, c.want.out);
    EXPECT_EQ(o.title, c.want.title);
  }
}

// The title expected when no -title flag is given, written as a literal so a changed default makes
// these rows fail.
const std::string kDefaultTitle = "Local Library";

// Worked trace of "next argument taken even with a dash": -dir takes "-prefix" as its value, and
// "P" is then a non-flag. Parsing stops there, so prefix stays empty. Likewise "-out" followed by
// an empty argument takes "" as its value, and "-dir D" is still read after it.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagsTest,
    ::testing::Values(
        FlagCase{"no arguments", {}, ParseStatus::ok, "", {"", "", "", kDefaultTitle}},
        FlagCase{"value as next argument",
                 {"-dir", "D", "-prefix", "P"},
                 ParseStatus::ok,
                 "",
                 {"D", "P", "", kDefaultTitle}},
        FlagCase{"two dashes and equals",
                 {"--dir=D", "--prefix=P"},
                 ParseStatus::ok,
                 "",
                 {"D", "P", "", kDefaultTitle}},
        FlagCase{"value holds equals", {"-title=a=b"}, ParseStatus::ok, "", {"", "", "", "a=b"}},
        FlagCase{"empty value after equals", {"-title="}, ParseStatus::ok, "", {"", "", "", ""}},
        FlagCase{"next argument taken even with a dash",
                 {"-dir", "-prefix", "P"},
                 ParseStatus::ok,
                 "",
                 {"-prefix", "", "", kDefaultTitle}},
        FlagCase{"empty next argument is a value",
                 {"-out", "", "-dir", "D"},
                 ParseStatus::ok,
                 "",
                 {"D", "", "", kDefaultTitle}},
        FlagCase{"last value wins",
                 {"-dir", "A", "--dir=B"},
                 ParseStatus::ok,
                 "",
                 {"B", "", "", kDefaultTitle}},
        FlagCase{"stops at first non-flag",
                 {"-dir", "D", "extra", "-prefix", "P"},
                 ParseStatus::ok,
                 "",
                 {"D", "", "", kDefaultTitle}},
        FlagCase{"stops at lone dash",
                 {"-dir", "D", "-", "-prefix", "P"},
                 ParseStatus::ok,
                 "",
                 {"D", "", "", kDefaultTitle}},
        FlagCase{"double dash is consumed and stops",
                 {"--", "-dir", "D"},
                 ParseStatus::ok,
                 "",
                 {"", "", "", kDefaultTitle}},
        FlagCase{"nothing after the stop is read, not even bad flags",
                 {"x", "---bad", "-nope"},
                 ParseStatus::ok,
                 "",
                 {"", "", "", kDefaultTitle}},
        FlagCase{"help", {"-h"}, ParseStatus::help, "", {}},
        FlagCase{"help long form", {"--help"}, ParseStatus::help, "", {}},
        FlagCase{"help with a value", {"-help=yes"}, ParseStatus::help, "", {}},
        FlagCase{"help after other flags",
                 {"-dir", "D", "-prefix", "P", "-h"},
                 ParseStatus::help,
                 "",
                 {}},
        FlagCase{"version", {"-version"}, ParseStatus::version, "", {}},
        FlagCase{
            "version with two dashes and a value", {"--version=no"}, ParseStatus::version, "", {}},
        FlagCase{"version as the last argument needs no value",
                 {"-dir", "D", "-version"},
                 ParseStatus::version,
                 "",
                 {}},
        FlagCase{"undefined flag",
                 {"-x"},
                 ParseStatus::syntaxError,
                 "flag provided but not defined: -x",
                 {}},
        FlagCase{"undefined flag shown after one dash",
                 {"--Dir=x"},
                 ParseStatus::syntaxError,
                 "flag provided but not defined: -Dir (did you mean -dir?)",
                 {}},
        FlagCase{"names match with case",
                 {"-DIR", "x"},
                 ParseStatus::syntaxError,
                 "flag provided but not defined: -DIR",
                 {}},
        FlagCase{"missing argument",
                 {"-prefix", "P", "-dir"},
                 ParseStatus::syntaxError,
                 "flag needs an argument: -dir",
                 {}},
        FlagCase{
            "three dashes", {"---dir"}, ParseStatus::syntaxError, "bad flag syntax: ---dir", {}},
        FlagCase{"dash equals", {"-=x"}, ParseStatus::syntaxError, "bad flag syntax: -=x", {}},
        FlagCase{
            "two dashes equals", {"--=x"}, ParseStatus::syntaxError, "bad flag syntax: --=x", {}},
        FlagCase{"first error ends the parse",
                 {"-x", "-y"},
                 ParseStatus::syntaxError,
                 "flag provided but not defined: -x",
                 {}}),
    ::qj::testing::CaseName());

// The watch's flags: two booleans, which take a value only after "=", and an interval that
// needs the watch.
struct WatchFlagCase {
  const char* what;
  std::vector<std::string> args;
  // This one field decides the status the test expects: empty means ok, and any text means
  // syntaxError with exactly that message.
  std::string message = "";  // empty: parsed
  bool watch = false;
  bool quiet = false;
  // Left unset in rows that give no -every, so those rows require the parser to leave the option
  // empty.
  std::optional<std::chrono::nanoseconds> every = {};
  std::string dir = "";
};

class WatchFlags : public ::testing::TestWithParam<WatchFlagCase> {};

// These rows never expect help or version, so the status follows from the message alone; on an
// error the test returns before comparing fields.
TEST_P(WatchFlags, Parses) {
  const WatchFlagCase& c = GetParam();
  Options o;
  const ParseResult r = parseFlags(c.args, o);
  EXPECT_EQ(r.message, c.message);
  EXPECT_EQ(r.status, c.message.empty() ? ParseStatus::ok : ParseStatus::syntaxError);
  if (!c.message.empty()) return;
  EXPECT_EQ(o.watch, c.watch);
  EXPECT_EQ(o.quiet, c.quiet);
  EXPECT_EQ(o.every, c.every);
  EXPECT_EQ(o.dir, c.dir);
}

using namespace std::chrono_literals;

// clang-format off
const WatchFlagCase kWatchFlagCases[] = {
    {.what = "neither by default", .args = {"-dir", "D"}, .watch = false, .quiet = false,
     .dir = "D"},
    {.what = "a boolean alone is true", .args = {"-watch", "-q", "-dir", "D"}, .watch = true,
     .quiet = true, .dir = "D"},
    {.what = "two dashes", .args = {"--watch", "--q"}, .watch = true, .quiet = true},
    {.what = "true and false after equals", .args = {"-watch=true", "-q=false", "-q=1", "-watch=F"},
     .watch = false, .quiet = true},
    {.what = "a separate false is a non-flag and ends the flags",
     .args = {"-watch", "false", "-dir", "D"}, .watch = true, .quiet = false},
    {.what = "a boolean as the last argument needs no value", .args = {"-dir", "D", "-q"},
     .watch = false, .quiet = true, .dir = "D"},
    {.what = "a boolean's word that is none", .args = {"-watch=yes"},
     .message = "invalid boolean value \"yes\" for -watch: parse error"},
    {.what = "an empty boolean value", .args = {"-q="},
     .message = "invalid boolean value \"\" for -q: parse error"},
    {.what = "an interval with the watch", .args = {"-watch", "-every", "90s"}, .watch = true,
     .quiet = false, .every = 90s},
    {.what = "an interval before the watch", .args = {"-every=1h30m", "-watch"}, .watch = true,
     .quiet = false, .every = 90min},
    {.what = "an interval in a fraction of hours", .args = {"-watch", "-every=1.5h"}, .watch = true,
     .quiet = false, .every = 90min},
    {.what = "an interval of exactly a second", .args = {"-watch", "-every=1000ms"}, .watch = true,
     .quiet = false, .every = 1s},
    {.what = "the last interval wins", .args = {"-watch", "-every=1m", "-every=2m"}, .watch = true,
     .quiet = false, .every = 2min},
    {.what = "an interval without the watch", .args = {"-every", "1m"},
     .message = "-every needs -watch"},
    {.what = "an interval with the watch set false",
     .args = {"-watch", "-every=1m", "-watch=false"}, .message = "-every needs -watch"},
    {.what = "an interval that does not parse", .args = {"-watch", "-every", "10x"},
     .message = "invalid value \"10x\" for flag -every: parse error"},
    {.what = "an interval without a unit", .args = {"-watch", "-every=10"},
     .message = "invalid value \"10\" for flag -every: parse error"},
    {.what = "an interval under a second", .args = {"-watch", "-every=999ms"},
     .message = "invalid value \"999ms\" for flag -every: less than 1s"},
    {.what = "a negative interval", .args = {"-watch", "-every=-1m"},
     .message = "invalid value \"-1m\" for flag -every: less than 1s"},
    {.what = "an interval with no value", .args = {"-watch", "-every"},
     .message = "flag needs an argument: -every"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, WatchFlags, ::testing::ValuesIn(kWatchFlagCases),
                         ::qj::testing::CaseName());

// The duration form, beyond what the flag allows.
TEST(Durations, ParseAsWritten) {
  struct Row {
    const char* text;
    bool ok;
    std::chrono::nanoseconds value;
  };
  // Worked values: "1h30m" is 3600s + 1800s = 90min, and so is "1.5h". "0" is the one number
  // accepted without a unit, while "1" is rejected. Both the micro sign U+00B5 and the Greek mu
  // U+03BC spell microseconds. 9223372036854775808ns is one past the largest signed 64-bit count,
  // and 9999999999h is about 3.6e22ns, so both must fail instead of wrapping around.
  const Row rows[] = {
      {"0", true, 0ns},
      {"90s", true, 90s},
      {"1h30m", true, 90min},
      {"1.5h", true, 90min},
      {".5s", true, 500ms},
      {"5.s", true, 5s},
      {"1h1m1s1ms1us1ns", true, 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"2\u00b5s", true, 2us},
      {"2\u03bcs", true, 2us},
      {"+3m", true, 3min},
      {"-3m", true, -3min},
      {"1.000000001s", true, 1s + 1ns},
      {"", false, {}},
      {".", false, {}},
      {"s", false, {}},
      {"1", false, {}},
      {"1d", false, {}},
      {"1 s", false, {}},
      {"1s ", false, {}},
      {"1S", false, {}},
      {"1..5s", false, {}},
      {"-", false, {}},
      {"9999999999h", false, {}},
      {"9223372036854775808ns", false, {}},
  };
  for (const Row& r : rows) {
    // The start value of -42 is not in any row, so a successful parse must really write d. After a
    // failure d is not checked, and the parser may leave it as it was or change it.
    std::chrono::nanoseconds d{-42};
    EXPECT_EQ(parseDuration(r.text, d), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(d, r.value) << r.text;
    }
  }
}

// The text is cut down to whole seconds, so 1500ms prints as "1s". Every unit below the largest
// one present is printed even when it is zero: one minute prints as "1m0s" and two hours as
// "2h0m0s".
TEST(Durations, TextInWholeSeconds) {
  EXPECT_EQ(durationText(std::chrono::seconds(45)), "45s");
  EXPECT_EQ(durationText(std::chrono::minutes(1)), "1m0s");
  EXPECT_EQ(durationText(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(durationText(std::chrono::hours(2)), "2h0m0s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1s");
}

}  // namespace
}  // namespace qj
