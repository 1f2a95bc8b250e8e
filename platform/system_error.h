// How the system layer words a failed step, the same on every system: "open <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qj::platform {

// The system's own words for an error, made to fit a line: first letter in lower case.
std::string asReason(std::string words);

// "op path: reason", or "op: reason" without a path, with the reason kept apart; noDescriptors
// when the process or the system has no descriptor (handle) left.
Error stepError(std::string_view op, std::string_view path, std::string reason, bool noDescriptors);

}  // namespace qj::platform
