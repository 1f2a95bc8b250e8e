// Fuzz target: the flag parser never crashes, and its outcome, message and values agree with a
// small model of the command-line rules written here independently. The input is the argument
// list, arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

namespace {

struct Model {
  qj::ParseStatus status = qj::ParseStatus::ok;
  std::string message;
  qj::Options opts;
};

// The rules as a user reads them: one or two dashes, then a name and "=value", or the name
// alone with its value in the next argument; a non-flag, "-" or a consumed "--" ends the flags.
Model model(const std::vector<std::string>& args) {
  Model m;
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view a = args[i];
    if (a == "-" || a.substr(0, 1) != "-") return m;
    if (a == "--") return m;
    const std::string_view body = a.substr(a.substr(0, 2) == "--" ? 2 : 1);
    if (body.substr(0, 1) == "-" || body.substr(0, 1) == "=") {
      m.status = qj::ParseStatus::syntaxError;
      m.message = "bad flag syntax: " + std::string(a);
      return m;
    }
    const std::size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    const bool inline_ = eq != std::string_view::npos;
    if (name == "h" || name == "help") {
      m.status = qj::ParseStatus::help;
      return m;
    }
    if (name == "version") {
      m.status = qj::ParseStatus::version;
      return m;
    }
    std::string* slot = name == "dir"      ? &m.opts.dir
                        : name == "prefix" ? &m.opts.prefix
                        : name == "out"    ? &m.opts.out
                        : name == "title"  ? &m.opts.title
                                           : nullptr;
    if (slot == nullptr) {
      m.status = qj::ParseStatus::syntaxError;
      m.message = "flag provided but not defined: -" + name;
      return m;
    }
    if (inline_) {
      *slot = std::string(body.substr(eq + 1));
      i += 1;
    } else if (i + 1 < args.size()) {
      *slot = args[i + 1];
      i += 2;
    } else {
      m.status = qj::ParseStatus::syntaxError;
      m.message = "flag needs an argument: -" + name;
      return m;
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }

  qj::Options opts;
  const qj::ParseResult r = qj::parseFlags(args, opts);
  const Model m = model(args);
  if (r.status != m.status || r.message != m.message) std::abort();
  if (r.status == qj::ParseStatus::ok && (opts.dir != m.opts.dir || opts.prefix != m.opts.prefix ||
                                          opts.out != m.opts.out || opts.title != m.opts.title)) {
    std::abort();
  }
  return 0;
}
