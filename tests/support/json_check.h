// Test support: checks of playlist documents whose bytes a test cannot know in full: whether a
// text is one well-formed JSON document (RFC 8259), read without the serializer's own code, and
// the document with the random digits of its identifiers masked.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/support/json_reader.h"

namespace qj::testing {

class JsonCheck {
 public:
  explicit JsonCheck(std::string_view s) : s_(s) {}

  // The whole text is one value, with nothing but whitespace around it.
  bool wellFormed() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return i_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 64 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      default:
        return word("true") || word("false") || word("null");
    }
  }

  bool container(int depth, char close, bool members) {
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      skipSpace();
      if (members) {
        if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
        skipSpace();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  // A string token, read as a conforming parser reads it: valid escapes, valid UTF-8 and no raw
  // control bytes.
  bool string() {
    std::size_t end = i_ + 1;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    if (end >= s_.size()) return false;
    if (!readJsonString(s_.substr(i_, end + 1 - i_))) return false;
    i_ = end + 1;
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

inline bool isWellFormedJson(std::string_view s) { return JsonCheck(s).wellFormed(); }

// The document with the random digits of every identifier written RRR, so that two runs over one
// tree give the same text. Each identifier's shape is checked on the way: a group's
// "g_<8 hex>_<3 digits>", an item's "<8 hex>_<3 digits>_<number>", the document's own empty. An
// identifier of any other shape stays as it is and so also shows in a comparison.
inline std::string withoutIds(const std::string& doc) {
  const auto hex8 = [](std::string_view s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  const auto digits = [](std::string_view s, std::size_t least) {
    return s.size() >= least && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto random = [&](std::string_view s) {
    return s.size() == 3 && s[0] != '0' && digits(s, 3);
  };
  const std::string key = "\"id\": \"";
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = doc.find(key); k != std::string::npos; k = doc.find(key, at)) {
    const std::size_t lineStart = doc.rfind('\n', k);
    const std::size_t valueStart = k + key.size();
    const std::size_t valueEnd = doc.find('"', valueStart);
    if (lineStart == std::string::npos || valueEnd == std::string::npos ||
        doc.find_first_not_of(' ', lineStart + 1) != k) {
      out.append(doc, at, valueStart - at);
      at = valueStart;
      continue;
    }
    const std::size_t indent = k - lineStart - 1;
    const std::string_view id(doc.data() + valueStart, valueEnd - valueStart);
    std::string shown(id);
    if (indent == 6) {
      const bool ok = id.size() == 14 && id.substr(0, 2) == "g_" && hex8(id.substr(2, 8)) &&
                      id[10] == '_' && random(id.substr(11));
      EXPECT_TRUE(ok) << "group id " << id;
      if (ok) shown = std::string(id.substr(0, 11)) + "RRR";
    } else if (indent == 10) {
      const bool ok = id.size() >= 16 && hex8(id.substr(0, 8)) && id[8] == '_' &&
                      random(id.substr(9, 3)) && id[12] == '_' && digits(id.substr(13), 3);
      EXPECT_TRUE(ok) << "item id " << id;
      if (ok) shown = std::string(id.substr(0, 9)) + "RRR" + std::string(id.substr(12));
    } else {
      EXPECT_EQ(id, "") << "the document's own id at indent " << indent;
    }
    out.append(doc, at, valueStart - at);
    out += shown;
    at = valueEnd;
  }
  out.append(doc, at, std::string::npos);
  return out;
}

}  // namespace qj::testing
