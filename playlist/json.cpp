// Serialization of the playlist document, by hand: no encoder emits exactly these bytes.
#include "playlist/json.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/unicode.h"

namespace qj {
namespace {

// Bytes that cannot be copied as they stand: controls, the quotation mark, the backslash, the
// three HTML-sensitive characters, and every byte of a multi-byte sequence.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes at p is special: below 0x20, at or above 0x80, or one of
// '"', '\\', '<', '>', '&'.
inline bool hasSpecialByte(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zeroByte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t special = v & highs;          // non-ASCII
  special |= (v - ones * 0x20) & ~v & highs;  // below 0x20
  special |= zeroByte(v ^ (ones * '"'));
  special |= zeroByte(v ^ (ones * '\\'));
  special |= zeroByte(v ^ (ones * '<'));
  special |= zeroByte(v ^ (ones * '>'));
  special |= zeroByte(v ^ (ones * '&'));
  return special != 0;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void member(std::string& out, int level, std::string_view key) {
  indent(out, level);
  out += '"';
  out += key;  // every key is ASCII letters and underscores
  out += "\": ";
}

void stringMember(std::string& out, int level, std::string_view key, std::string_view value,
                  bool last = false) {
  member(out, level, key);
  appendJsonString(out, value);
  out += last ? "\n" : ",\n";
}

void boolMember(std::string& out, int level, std::string_view key, bool value) {
  member(out, level, key);
  out += value ? "true,\n" : "false,\n";
}

void stringList(std::string& out, int level, std::string_view key,
                const std::vector<std::string>& list) {
  member(out, level, key);
  if (list.empty()) {
    out += "[],\n";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    indent(out, level + 1);
    appendJsonString(out, list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  indent(out, level);
  out += "],\n";
}

// A string member whose indentation and key are spelled out in the prefix.
inline void field(std::string& out, std::string_view prefix, std::string_view value,
                  std::string_view suffix) {
  out += prefix;
  appendJsonString(out, value);
  out += suffix;
}

// The members of an item, with their indentation written out: items are the bulk of a large
// document.
void writeItem(std::string& out, const Item& it) {
  field(out, "        {\n          \"id\": ", it.ID, ",\n");
  field(out, "          \"name\": ", it.Name, ",\n");
  field(out, "          \"url\": ", it.URL, ",\n");
  field(out, "          \"type\": ", it.Type, ",\n");
  out += it.IsLive ? "          \"isLive\": true,\n" : "          \"isLive\": false,\n";
  field(out, "          \"poster\": ", it.Poster, ",\n");
  stringList(out, 5, "subtitle", it.Subtitle);
  stringList(out, 5, "audioTracks", it.AudioTracks);
  field(out, "          \"chapter\": ", it.Chapter, ",\n");
  field(out, "          \"annotation\": ", it.Annotation, ",\n");
  field(out, "          \"thumbnail\": ", it.Thumbnail, ",\n");
  field(out, "          \"watermark\": ", it.Watermark, "\n        }");
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (!kSpecial[c]) {
      ++i;
      // Most text needs no escape at all: skip it eight bytes at a time.
      while (i + 8 <= n && !hasSpecialByte(b + i)) i += 8;
      continue;
    }
    if (c >= 0x80) {
      std::size_t j = i;
      char32_t cp;
      if (decodeUtf8(s, j, cp)) {
        if (cp != 0x2028 && cp != 0x2029) {
          i = j;  // valid UTF-8 stays raw
          continue;
        }
        out.append(s.data() + run, i - run);
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i = run = j;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      i = run = i + 1;  // decoding goes on at the next byte
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
    i = run = i + 1;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

void PlaylistWriter::begin(const Playlist& p) {
  out_ += "{\n";
  stringMember(out_, 1, "qjp_protocol", p.QjpProtocol);
  stringMember(out_, 1, "qjp_type", p.QjpType);
  stringMember(out_, 1, "qjp_version", p.QjpVersion);
  stringMember(out_, 1, "id", p.ID);
  stringMember(out_, 1, "title", p.Title);
  boolMember(out_, 1, "autoPlayNext", p.AutoPlayNext);
  stringMember(out_, 1, "player_min_version", p.PlayerMinVer);
  member(out_, 1, "groups");
}

// A closing brace gets its comma only once the next group or item is known to follow.
void PlaylistWriter::group(std::string_view bytes) {
  out_ += groupSeparator(anyGroup_);
  out_ += bytes;
  anyGroup_ = true;
}

void PlaylistWriter::beginGroup(const Group& g) {
  out_ += groupSeparator(anyGroup_);
  out_ += "{\n";
  anyGroup_ = true;
  anyItem_ = false;
  stringMember(out_, 3, "id", g.ID);
  stringMember(out_, 3, "name", g.Name);
  boolMember(out_, 3, "expanded", g.Expanded);
  member(out_, 3, "items");
}

void PlaylistWriter::item(const Item& it) {
  out_ += anyItem_ ? ",\n" : "[\n";
  anyItem_ = true;
  writeItem(out_, it);
}

void PlaylistWriter::endGroup() { out_ += anyItem_ ? "\n      ]\n    }" : "[]\n    }"; }

void PlaylistWriter::end() { out_ += anyGroup_ ? "\n  ]\n}" : "null\n}"; }

}  // namespace qj
