// Preferred languages from the user's setup.
#include "shell/desktop.hpp"

#include <algorithm>

namespace korimbel::desktop {

namespace {

// These tests and case changes cover ASCII letters only and do not depend on the process locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// "zh_CN" -> "zh-CN", "EN_us" -> "en-US", "zh_Hans_CN" -> "zh-Hans-CN"; empty when the name is not
// language[_subtag...] with a 2-3 letter language and 1-8 letter-or-digit subtags.
std::string to_tag(std::string_view name) {
  // For example, "zh_Hans_CN" becomes "zh", then "-Hans", then "-CN". An empty part, as in
  // "en__US" or a trailing "_", rejects the whole name.
  std::string tag;
  std::size_t index = 0;
  while (true) {
    std::size_t end = name.find_first_of("_-");
    std::string_view part = name.substr(0, end);
    if (part.empty() || part.size() > 8 || !std::all_of(part.begin(), part.end(), is_alnum)) return {};
    if (index == 0) {
      if (part.size() < 2 || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_alpha)) return {};
      for (char c : part) tag += lower(c);
    } else {
      tag += '-';
      if (part.size() == 2 && std::all_of(part.begin(), part.end(), is_alpha)) {
        for (char c : part) tag += upper(c);  // region
      } else if (part.size() == 4 && std::all_of(part.begin(), part.end(), is_alpha)) {
        tag += upper(part[0]);  // script
        for (char c : part.substr(1)) tag += lower(c);
      } else {
        // Other subtags, such as the three digits of "419", are kept exactly as written.
        tag += part;
      }
    }
    if (end == std::string_view::npos) return tag;
    name.remove_prefix(end + 1);
    ++index;
  }
}

}  // namespace

std::vector<std::string> language_tags(const std::vector<std::string>& locale_names) {
  std::vector<std::string> tags;
  for (std::string_view name : locale_names) {
    // The modifier is cut before the codeset, so "de_DE.UTF-8@euro" first becomes "de_DE.UTF-8"
    // and then "de_DE".
    name = name.substr(0, name.find('@'));
    name = name.substr(0, name.find('.'));
    // The comparison ignores case, so "c" and "posix" are skipped too.
    if (equal_nocase(name, "C") || equal_nocase(name, "POSIX")) continue;
    std::string tag = to_tag(name);
    // The duplicate check is linear in the tags kept so far. Both "en_US" and "en_US.UTF-8" give
    // "en-US", and only the first one's place in the order stays.
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace korimbel::desktop
