// The command-line parser.
#include "cli/flags.h"

namespace qj {

ParseResult parseFlags(std::span<const std::string> args, Options& opts) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag or a lone "-" ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" is consumed and ends the flags
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::syntaxError, "bad flag syntax: " + arg};
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    std::string* target = nullptr;
    if (name == "dir") {
      target = &opts.dir;
    } else if (name == "prefix") {
      target = &opts.prefix;
    } else if (name == "out") {
      target = &opts.out;
    } else if (name == "title") {
      target = &opts.title;
    } else if (name == "h" || name == "help") {
      return {ParseStatus::help, {}};
    } else if (name == "version") {
      // Like the help request, it takes no value and ignores one given after "=".
      return {ParseStatus::version, {}};
    } else {
      return {ParseStatus::syntaxError, "flag provided but not defined: -" + std::string(name)};
    }
    if (!hasValue) {
      if (i == args.size()) {
        return {ParseStatus::syntaxError, "flag needs an argument: -" + std::string(name)};
      }
      value = args[i++];
    }
    *target = std::string(value);
  }
  return {};
}

}  // namespace qj
