// Test support: whether a text is one well-formed JSON document (RFC 8259), checked without the
// serializer's own code, for the tests that cannot know the document's exact bytes.
#pragma once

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

// The document with every identifier's value left out, since their digits are drawn at random.
inline std::string withoutIds(const std::string& doc) {
  std::string out;
  const std::string key = "\"id\": \"";
  std::size_t at = 0;
  for (std::size_t k = doc.find(key); k != std::string::npos; k = doc.find(key, at)) {
    out.append(doc, at, k + key.size() - at);
    at = doc.find('"', k + key.size());
    if (at == std::string::npos) return doc;
  }
  out.append(doc, at, std::string::npos);
  return out;
}

}  // namespace qj::testing
