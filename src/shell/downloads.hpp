// The page's downloads (the history's CSV): where one goes and under which name, free of GTK so
// that it is tested on its own, and the web view's handling of each download.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace korimbel::desktop {

// The folder downloads are saved in: the XDG download folder when it is set (`xdg_download` not
// null and not empty), else "Downloads" in the home folder.
std::filesystem::path download_folder(const char* xdg_download, const std::filesystem::path& home);

// A name suggested by the page, made a plain file name: only what follows the last '/', without
// control characters or leading dots or blanks; "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// The first of "name.ext", "name (1).ext", "name (2).ext", ... in `folder` for which `taken`
// answers false; an error when every one up to a bound is taken.
Expected<std::filesystem::path> free_file_path(
    const std::filesystem::path& folder, std::string_view file_name,
    const std::function<bool(const std::filesystem::path&)>& taken);

// `taken` for free_file_path: anything at that path, a dangling link included.
bool path_exists(const std::filesystem::path& p);

}  // namespace korimbel::desktop

namespace korimbel::shell {

struct Shell;

// Takes the downloads of the shell's web context from here on: only the page's own are saved.
void handle_downloads(Shell& shell);

}  // namespace korimbel::shell
