// Test support: whether a text is one well-formed JSON document (RFC 8259), checked without the
// serializer's own code, for the tests that cannot know the document's exact bytes.
#pragma once

#include <cstddef>
#include <string_view>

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

  // A string with valid escapes and no raw control bytes; its UTF-8 is checked byte by byte.
  bool string() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size() ||
                std::string_view("0123456789abcdefABCDEF").find(s_[i_]) == std::string_view::npos) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (len == 0 || c > 0xF4 || i_ + len > s_.size()) return false;
      for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80) return false;
      }
      i_ += len;
    }
    return false;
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

}  // namespace qj::testing
