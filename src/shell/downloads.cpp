// Download names and folders, and the web view's downloads. The page saves files (the history's
// CSV) by clicking a link to a blob: address of its own. Those go into the user's download folder
// under a free name; every other download is cancelled.
#include "shell/downloads.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <webkit2/webkit2.h>

#include "logging.hpp"
#include "shell/window.hpp"
#include "utf8.hpp"

namespace korimbel::desktop {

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

namespace korimbel::shell {

namespace {

constexpr const char* DOWNLOAD_FAILED = "korimbel-download-failed";

void mark_failed(WebKitDownload* download) {
  g_object_set_data(G_OBJECT(download), DOWNLOAD_FAILED, GINT_TO_POINTER(1));
}

// The destination as a file path (the web view holds it as a file: address).
std::string destination_path(WebKitDownload* download) {
  const char* dest = webkit_download_get_destination(download);
  if (!dest) return "";
  char* path = g_filename_from_uri(dest, nullptr, nullptr);
  std::string out = utf8_text(path ? path : dest);
  g_free(path);
  return out;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  mark_failed(download);
  // A cancelled download was refused on purpose and has been logged already.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  std::string dest = destination_path(download);
  logging::get(LOG_TARGET)->error("Download failed: {}{}{}", error ? error->message : "unknown error",
                                  dest.empty() ? "" : " ", dest);
}

void on_download_finished(WebKitDownload* download, gpointer) {
  // "finished" follows "failed" too; only a download with its bytes in place is saved.
  if (g_object_get_data(G_OBJECT(download), DOWNLOAD_FAILED)) return;
  logging::get(LOG_TARGET)->info("Saved download to {}", destination_path(download));
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  auto log = logging::get(LOG_TARGET);
  const char* home = g_get_home_dir();
  std::filesystem::path folder =
      desktop::download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home ? home : "");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    log->error("Download failed: cannot create the download folder {}: {}", folder.string(),
               ec ? ec.message() : "not a folder");
    mark_failed(download);
    webkit_download_cancel(download);
    return TRUE;
  }
  auto target = desktop::free_file_path(folder, desktop::safe_file_name(suggested ? suggested : ""),
                                        desktop::path_exists);
  if (!target) {
    log->error("Download failed: {}", target.error());
    mark_failed(download);
    webkit_download_cancel(download);
    return TRUE;
  }
  char* uri = g_filename_to_uri(target->c_str(), nullptr, nullptr);
  // Should another writer take the name first, the download fails instead of overwriting.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string_view u = uri ? uri : "";
  if (webkit_download_get_web_view(download) != shell->view || !shell->page_is_ours() ||
      !starts_with(u, BLOB_PREFIX)) {
    logging::get(LOG_TARGET)->warn("Refused a download that the page did not make: {}",
                                   utf8_text(std::string(u)));
    mark_failed(download);
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), shell);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), shell);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), shell);
}

}  // namespace

void handle_downloads(Shell& shell) {
  g_signal_connect(shell.context, "download-started", G_CALLBACK(on_download_started), &shell);
}

}  // namespace korimbel::shell
