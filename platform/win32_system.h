// What the Windows files of the system layer share: names converted between UTF-8 and the
// system's UTF-16, the system's words for an error, and paths in the form without a length limit.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qj::platform {

// Every kind of sharing: a handle so opened keeps nothing from being read, written, renamed or
// removed.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string toUtf8(const wchar_t* s, std::size_t n);
std::string toUtf8(const std::wstring& s);
std::wstring toWide(std::string_view s);

// The system's description of an error, in English where the system has it (as the POSIX build
// gives its reasons), without the closing full stop and with a lower-case first letter.
std::string reason(DWORD err);

// The path in the form that takes no length limit ("\\?\C:\..." or "\\?\UNC\host\share\...").
// A clean absolute path is taken literally, so that a name the walk found (one ending in a dot,
// say) is found again; any other path is first made absolute by the system's own rules.
std::wstring systemPath(const std::string& path);

}  // namespace qj::platform
