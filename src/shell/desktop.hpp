// What the shell takes from the user's desktop setup, kept free of GTK so that it is tested on its
// own: the preferred languages as the web view wants them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korimbel::desktop {

// POSIX locale names in order of preference ("zh_CN.UTF-8", "sr_RS@latin", "C") as BCP 47 tags
// ("zh-CN", "sr-RS"): codeset and modifier go, "C" and "POSIX" go (they name no language), and so
// does anything that is not a well-formed tag; the first of two equal tags stays.
std::vector<std::string> language_tags(const std::vector<std::string>& locale_names);

}  // namespace korimbel::desktop
