// The command-line parser: four text flags, the help request and the version request.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qj {

struct Options {
  std::string dir;
  std::string prefix;
  std::string out;
  std::string title = "Local Library";
};

enum class ParseStatus { ok, help, version, syntaxError };

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  std::string message;  // the syntax error, for standard error
};

// A flag takes one or two dashes and its value after "=" or as the next argument, whatever
// that is; the last value wins. Parsing stops at the first non-flag, a lone "-", or after "--".
ParseResult parseFlags(std::span<const std::string> args, Options& opts);

}  // namespace qj
