// The command-line parser: four text flags, the watch and its interval, the quiet switch, the
// help request and the version request.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qj {

struct Options {
  std::string dir;
  std::string prefix;
  std::string out;
  std::string title = "Local Library";
  bool watch = false;                             // stay and keep the playlist current
  std::optional<std::chrono::nanoseconds> every;  // with watch, also rescan this often
  bool quiet = false;                             // nothing on standard output
};

enum class ParseStatus { ok, help, version, syntaxError };

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  std::string message;  // the syntax error, for standard error
};

// A flag takes one or two dashes and its value after "=" or as the next argument, whatever
// that is; the last value wins. A boolean flag (-watch, -q) takes a value only after "=", and
// stands for true alone. Parsing stops at the first non-flag, a lone "-", or after "--".
// An unknown flag's message names the flag it was most likely meant to be, where one is near.
ParseResult parseFlags(std::span<const std::string> args, Options& opts);

// A duration such as "90s", "10m", "1h30m" or "1.5h": one or more numbers, each with a
// fraction or not, each followed by its unit (ns, us, µs, ms, s, m, h); "0" alone is none at
// all. False when the text is none of these, negative, or too long to hold.
bool parseDuration(std::string_view text, std::chrono::nanoseconds& out);

// A duration as parseDuration reads it back, in whole seconds at least: "1m30s", "2h0m0s",
// "45s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace qj
