// The command-line parser.
#include "cli/flags.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace qj {
namespace {

// The words a boolean flag's value may be, as in "-watch=false".
bool parseBool(std::string_view text, bool& out) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

// Every flag's name, as parseFlags knows them, in the order that settles a tie between two flags
// equally near a mistyped name.
constexpr std::array<std::string_view, 10> kFlagNames = {
    "dir", "prefix", "out", "title", "watch", "every", "q", "version", "help", "h"};

// The Levenshtein distance between a and b, over bytes and with letter case: the fewest bytes
// inserted, removed or replaced to turn one into the other.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];  // the distance of a[0, i-1) and b[0, j-1)
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The flag a mistyped name most likely meant: the nearest, where it is at most two edits away and
// those edits change less than half of the name, so that a short name is not taken for any other
// short one. Empty when none is that near.
std::string_view nearestFlag(std::string_view name) {
  constexpr std::size_t kMostEdits = 2;
  std::string_view best;
  std::size_t bestDistance = kMostEdits + 1;
  for (std::string_view flag : kFlagNames) {
    // A name longer or shorter by more than that is further away anyway, however long it is.
    const std::size_t apart =
        name.size() > flag.size() ? name.size() - flag.size() : flag.size() - name.size();
    if (apart > kMostEdits) continue;
    const std::size_t d = editDistance(name, flag);
    if (d < bestDistance) {
      best = flag;
      bestDistance = d;
    }
  }
  if (best.empty() || 2 * bestDistance >= name.size()) return {};
  return best;
}

std::string quoted(std::string_view value) {
  std::string s = "\"";
  s += value;
  s += '"';
  return s;
}

}  // namespace

bool parseDuration(std::string_view text, std::chrono::nanoseconds& out) {
  using Count = std::int64_t;
  constexpr Count kMost = std::numeric_limits<Count>::max();
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (text.empty()) return false;
  struct Unit {
    std::string_view name;
    Count nanoseconds;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  Count total = 0;
  while (!text.empty()) {
    // The number: digits, then perhaps "." and more digits, at least one digit in all.
    Count whole = 0;
    bool wholeTooLarge = false;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (whole > (kMost - (text[i] - '0')) / 10) wholeTooLarge = true;
      if (!wholeTooLarge) whole = whole * 10 + (text[i] - '0');
    }
    const bool hadWhole = i > 0;
    Count fraction = 0;
    Count scale = 1;
    bool hadFraction = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        hadFraction = true;
        // Digits past what a nanosecond count can use are dropped.
        if (scale <= kMost / 10) {
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    if ((!hadWhole && !hadFraction) || wholeTooLarge) return false;
    text.remove_prefix(i);
    // The unit: the longest that matches ("ms" before "m").
    std::size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' &&
           (text[unitLength] < '0' || text[unitLength] > '9')) {
      ++unitLength;
    }
    const std::string_view unitName = text.substr(0, unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) return false;
    text.remove_prefix(unitLength);
    if (whole > kMost / unit->nanoseconds) return false;
    Count part = whole * unit->nanoseconds;
    // The fraction, as a share of the unit, without going through floating point.
    const long double share = static_cast<long double>(fraction) * unit->nanoseconds / scale;
    part += static_cast<Count>(share);
    if (part < 0 || total > kMost - part) return false;
    total += part;
  }
  out = std::chrono::nanoseconds(negative ? -total : total);
  return true;
}

std::string durationText(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string text;
  if (s >= 3600) {
    text += std::to_string(s / 3600) + "h";
    s %= 3600;
  }
  if (!text.empty() || s >= 60) {
    text += std::to_string(s / 60) + "m";
    s %= 60;
  }
  return text + std::to_string(s) + "s";
}

ParseResult parseFlags(std::span<const std::string> args, Options& opts) {
  std::size_t i = 0;
  bool everyGiven = false;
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
    bool* flag = nullptr;
    if (name == "dir") {
      target = &opts.dir;
    } else if (name == "prefix") {
      target = &opts.prefix;
    } else if (name == "out") {
      target = &opts.out;
    } else if (name == "title") {
      target = &opts.title;
    } else if (name == "watch") {
      flag = &opts.watch;
    } else if (name == "q") {
      flag = &opts.quiet;
    } else if (name == "every") {
      everyGiven = true;
    } else if (name == "h" || name == "help") {
      return {ParseStatus::help, {}};
    } else if (name == "version") {
      // Like the help request, it takes no value and ignores one given after "=".
      return {ParseStatus::version, {}};
    } else {
      std::string message = "flag provided but not defined: -" + std::string(name);
      if (const std::string_view near = nearestFlag(name); !near.empty()) {
        message += " (did you mean -" + std::string(near) + "?)";
      }
      return {ParseStatus::syntaxError, std::move(message)};
    }
    if (flag != nullptr) {
      // A boolean flag takes the next argument never: "-watch false" is the flag, then a
      // non-flag that ends the flags.
      if (!hasValue) {
        *flag = true;
      } else if (!parseBool(value, *flag)) {
        return {ParseStatus::syntaxError, "invalid boolean value " + quoted(value) + " for -" +
                                              std::string(name) + ": parse error"};
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) {
        return {ParseStatus::syntaxError, "flag needs an argument: -" + std::string(name)};
      }
      value = args[i++];
    }
    if (target != nullptr) {
      *target = std::string(value);
      continue;
    }
    // -every: a duration of at least a second.
    std::chrono::nanoseconds every{};
    const std::string invalid = "invalid value " + quoted(value) + " for flag -every: ";
    if (!parseDuration(value, every)) return {ParseStatus::syntaxError, invalid + "parse error"};
    if (every < std::chrono::seconds(1)) {
      return {ParseStatus::syntaxError, invalid + "less than 1s"};
    }
    opts.every = every;
  }
  if (everyGiven && !opts.watch) return {ParseStatus::syntaxError, "-every needs -watch"};
  return {};
}

}  // namespace qj
