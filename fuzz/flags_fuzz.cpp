// Fuzz target: the flag parser never crashes, and its outcome, message and values agree with a
// small model of the command-line rules written here independently (the duration form itself is
// the parser's, which has a table of its own). The input is the argument
// list, arguments separated by NUL bytes.
#include <algorithm>
#include <chrono>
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

// The words a switch's value may be.
int truth(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return 1;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return 0;
  }
  return -1;
}

// The edit distance by its definition, over the whole table: d[i][j] is the fewest insertions,
// removals and replacements of bytes that turn the first i bytes of a into the first j of b.
std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] != b[j - 1]);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
    }
  }
  return d[a.size()][b.size()];
}

// An unknown name's message: the nearest flag is suggested when it is at most 2 edits away and
// twice the edits are fewer than the name's bytes; the first in this order wins a tie.
std::string undefined(const std::string& name) {
  std::string message = "flag provided but not defined: -" + name;
  // Longer names are not compared: they are too far from every flag, and the table would be big.
  if (name.size() > 16) return message;
  const char* best = nullptr;
  std::size_t bestD = 0;
  for (const char* flag :
       {"dir", "prefix", "out", "title", "watch", "every", "q", "version", "help", "h"}) {
    const std::size_t d = distance(name, flag);
    if (best == nullptr || d < bestD) {
      best = flag;
      bestD = d;
    }
  }
  if (bestD <= 2 && 2 * bestD < name.size())
    message += std::string(" (did you mean -") + best + "?)";
  return message;
}

// The rules as a user reads them: one or two dashes, then a name and "=value", or the name
// alone with its value in the next argument; a non-flag, "-" or a consumed "--" ends the flags.
// A switch (-watch, -q) is on alone and takes a value only after "="; -every needs -watch.
Model model(const std::vector<std::string>& args) {
  Model m;
  bool every = false;
  auto end = [&] {
    if (every && !m.opts.watch) {
      m.status = qj::ParseStatus::syntaxError;
      m.message = "-every needs -watch";
    }
    return m;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view a = args[i];
    if (a == "-" || a.substr(0, 1) != "-") return end();
    if (a == "--") return end();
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
    if (name == "watch" || name == "q") {
      bool& on = name == "watch" ? m.opts.watch : m.opts.quiet;
      i += 1;
      if (!inline_) {
        on = true;
        continue;
      }
      const std::string value(body.substr(eq + 1));
      if (truth(value) < 0) {
        m.status = qj::ParseStatus::syntaxError;
        m.message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return m;
      }
      on = truth(value) == 1;
      continue;
    }
    if (name == "every") {
      every = true;
      std::string value;
      if (inline_) {
        value = std::string(body.substr(eq + 1));
        i += 1;
      } else if (i + 1 < args.size()) {
        value = args[i + 1];
        i += 2;
      } else {
        m.status = qj::ParseStatus::syntaxError;
        m.message = "flag needs an argument: -every";
        return m;
      }
      std::chrono::nanoseconds d{};
      const std::string invalid = "invalid value \"" + value + "\" for flag -every: ";
      if (!qj::parseDuration(value, d)) {
        m.status = qj::ParseStatus::syntaxError;
        m.message = invalid + "parse error";
        return m;
      }
      if (d < std::chrono::seconds(1)) {
        m.status = qj::ParseStatus::syntaxError;
        m.message = invalid + "less than 1s";
        return m;
      }
      m.opts.every = d;
      continue;
    }
    std::string* slot = name == "dir"      ? &m.opts.dir
                        : name == "prefix" ? &m.opts.prefix
                        : name == "out"    ? &m.opts.out
                        : name == "title"  ? &m.opts.title
                                           : nullptr;
    if (slot == nullptr) {
      m.status = qj::ParseStatus::syntaxError;
      m.message = undefined(name);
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
  return end();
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
  if (r.status == qj::ParseStatus::ok &&
      (opts.dir != m.opts.dir || opts.prefix != m.opts.prefix || opts.out != m.opts.out ||
       opts.title != m.opts.title || opts.watch != m.opts.watch || opts.quiet != m.opts.quiet ||
       opts.every != m.opts.every)) {
    std::abort();
  }
  return 0;
}
