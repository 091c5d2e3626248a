// Preferred languages and download names from the user's setup.
#include "shell/desktop.hpp"

#include <algorithm>
#include <system_error>

namespace korimbel::desktop {

namespace {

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
    name = name.substr(0, name.find('@'));
    name = name.substr(0, name.find('.'));
    if (equal_nocase(name, "C") || equal_nocase(name, "POSIX")) continue;
    std::string tag = to_tag(name);
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::filesystem::path download_folder(const char* xdg_download, const std::filesystem::path& home) {
  if (xdg_download && *xdg_download) return xdg_download;
  return home / "Downloads";
}

std::string safe_file_name(std::string_view suggested) {
  if (auto slash = suggested.rfind('/'); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (name.empty() && (c == '.' || c == ' ')) continue;
    name += c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? std::string("download") : name;
}

Expected<std::filesystem::path> free_file_path(
    const std::filesystem::path& folder, std::string_view file_name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  constexpr int max_variant = 9999;
  // "korimbel-1.csv" -> "korimbel-1" + ".csv"; a name without a dot (or with only a leading one)
  // has no extension.
  std::size_t dot = file_name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = file_name.size();
  const std::string stem(file_name.substr(0, dot));
  const std::string ext(file_name.substr(dot));
  for (int n = 0; n <= max_variant; ++n) {
    std::filesystem::path p =
        folder / (n == 0 ? std::string(file_name) : stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(p)) return p;
  }
  return unexpected("every name from " + std::string(file_name) + " to " + stem + " (" +
                    std::to_string(max_variant) + ")" + ext + " is taken in " + folder.string());
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(p, ec);
  // A folder we cannot look into counts as taken: the download would fail there anyway.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return std::filesystem::exists(status);
}

}  // namespace korimbel::desktop
