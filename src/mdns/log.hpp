// The library's diagnostics go through one settable handler; nothing is written without one.
#pragma once

#include <string>

#include "mdns/mdns.hpp"

namespace mdns::detail {
void log(LogLevel level, const std::string& text);
}
