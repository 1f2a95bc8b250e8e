// The tool's face on the console: the start banner and the help text.
#pragma once

#include <string>
#include <string_view>

namespace qj {

inline constexpr std::string_view kToolName = "QJScan";
inline constexpr std::string_view kTagline = "local media \u2192 QJOVA playlist scanner";
inline constexpr std::string_view kWebDomain = "qjplayer.net";
inline constexpr std::string_view kHomePage = "https://qjplayer.net";
inline constexpr std::string_view kLanPrefix = "http://192.168.1.20:8000";
inline constexpr std::string_view kLoopbackPrefix = "http://localhost:8000";

// Whether standard output is a character device (a terminal, or a null device).
bool isTTY();

// Whether the banner is coloured: standard output is a character device, NO_COLOR is unset or
// empty, and TERM is not "dumb". Asked anew at every call.
bool wantColour();

// The banner in its coloured or plain form.
std::string bannerText(bool colour, std::string_view name, std::string_view tagline);

// Writes the banner, asking wantColour anew at every call.
void brandStart(std::string_view name, std::string_view tagline);

// The 30 lines of help, beginning with an empty line, with no line feed after the last.
std::string helpText();

// The banner, then the help text and one line feed.
void usage();

}  // namespace qj
