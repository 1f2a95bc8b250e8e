// The command-line parser's rules, as a table of argument lists.
#include "cli/flags.h"

#include <gtest/gtest.h>

#include "tests/support/names.h"

#include <ostream>
#include <string>
#include <vector>

namespace qj {
namespace {

struct Want {
  std::string dir, prefix, out, title;
};

struct FlagCase {
  const char* what;
  std::vector<std::string> args;
  ParseStatus status;
  std::string message;
  Want want;
  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.what; }
};

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, Parses) {
  const FlagCase& c = GetParam();
  Options o;
  ParseResult r = parseFlags(c.args, o);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.message, c.message);
  if (c.status == ParseStatus::ok) {
    EXPECT_EQ(o.dir, c.want.dir);
    EXPECT_EQ(o.prefix, c.want.prefix);
    EXPECT_EQ(o.out, c.want.out);
    EXPECT_EQ(o.title, c.want.title);
  }
}

const std::string kDefaultTitle = "Local Library";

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
                 "flag provided but not defined: -Dir",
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

}  // namespace
}  // namespace qj
