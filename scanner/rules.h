// Which files are media, subtitles or audio tracks, and the extension, base and hidden-name rules.
#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"

namespace qj {

// The extension of a single entry name: from the last "." to the end, the dot included; empty
// when a host separator comes after the last dot, or there is no dot.
std::string_view extensionOf(std::string_view name);
// The same under another host's separators.
std::string_view extensionOf(std::string_view name, const paths::Style& st);

// The extension, Unicode lower-cased; extensions are compared with table keys in this form only.
std::string lowerExtensionOf(std::string_view name);

// The name without its extension, in the name's own case.
std::string_view baseOf(std::string_view name);

// A name that is not empty and begins with ".".
constexpr bool isHidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

// A folder that a file server or an operating system makes inside a share for itself: previews
// (@eaDir), deleted files (#recycle, @Recycle, $RECYCLE.BIN), snapshots (#snapshot,
// @Recently-Snapshot) and its own records (System Volume Information, lost+found). Compared
// without regard to ASCII letter case.
bool isSystemFolder(std::string_view name);

// The name of the entry that marks a folder as holding no media.
constexpr std::string_view kNoMediaMark = ".nomedia";

// The playback type for a lower-cased extension, or empty when it is no media extension.
std::string_view mediaTypeFor(std::string_view lowerExt);

// A plain file that is not hidden and whose lower-cased extension is a media extension.
bool isMediaName(std::string_view name);

bool isSubtitleExt(std::string_view lowerExt);
bool isAudioExt(std::string_view lowerExt);

}  // namespace qj
