// Serialization of the playlist document, by hand: no encoder emits exactly these bytes.
#include "playlist/json.h"

#include <array>

#include "scanner/unicode.h"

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

void writeItem(std::string& out, const Item& it, bool last) {
  out += "        {\n";
  stringMember(out, 5, "id", it.ID);
  stringMember(out, 5, "name", it.Name);
  stringMember(out, 5, "url", it.URL);
  stringMember(out, 5, "type", it.Type);
  boolMember(out, 5, "isLive", it.IsLive);
  stringMember(out, 5, "poster", it.Poster);
  stringList(out, 5, "subtitle", it.Subtitle);
  stringList(out, 5, "audioTracks", it.AudioTracks);
  stringMember(out, 5, "chapter", it.Chapter);
  stringMember(out, 5, "annotation", it.Annotation);
  stringMember(out, 5, "thumbnail", it.Thumbnail);
  stringMember(out, 5, "watermark", it.Watermark, true);
  out += last ? "        }\n" : "        },\n";
}

void writeGroup(std::string& out, const Group& g, bool last) {
  out += "    {\n";
  stringMember(out, 3, "id", g.ID);
  stringMember(out, 3, "name", g.Name);
  boolMember(out, 3, "expanded", g.Expanded);
  member(out, 3, "items");
  if (g.Items.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < g.Items.size(); ++i) writeItem(out, g.Items[i], i + 1 == g.Items.size());
    out += "      ]\n";
  }
  out += last ? "    }\n" : "    },\n";
}

// A close upper estimate of the document's size, so that the buffer is allocated once in the
// common case (escapes are rare).
std::size_t estimateSize(const Playlist& p) {
  std::size_t n = 256 + p.Title.size();
  if (!p.Groups) return n;
  for (const Group& g : *p.Groups) {
    n += 96 + g.ID.size() + g.Name.size();
    for (const Item& it : g.Items) {
      n += 400 + it.ID.size() + it.Name.size() + it.URL.size() + it.Type.size() +
           it.Poster.size() + it.Chapter.size() + it.Annotation.size() + it.Thumbnail.size() +
           it.Watermark.size();
      for (const std::string& s : it.Subtitle) n += 16 + s.size();
      for (const std::string& s : it.AudioTracks) n += 16 + s.size();
    }
  }
  return n + n / 16;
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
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

Error serializePlaylist(const Playlist& p, std::string& out) {
  out.clear();
  out.reserve(estimateSize(p));
  out += "{\n";
  stringMember(out, 1, "qjp_protocol", p.QjpProtocol);
  stringMember(out, 1, "qjp_type", p.QjpType);
  stringMember(out, 1, "qjp_version", p.QjpVersion);
  stringMember(out, 1, "id", p.ID);
  stringMember(out, 1, "title", p.Title);
  boolMember(out, 1, "autoPlayNext", p.AutoPlayNext);
  stringMember(out, 1, "player_min_version", p.PlayerMinVer);
  member(out, 1, "groups");
  if (!p.Groups) {
    out += "null\n";
  } else if (p.Groups->empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    const std::vector<Group>& groups = *p.Groups;
    for (std::size_t i = 0; i < groups.size(); ++i) writeGroup(out, groups[i], i + 1 == groups.size());
    out += "  ]\n";
  }
  out += '}';
  return {};
}

}  // namespace qj
