// Looking up and unpacking the embedded page files.
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace korimbel::assets {

namespace {

// A linear scan in which the first file whose key matches exactly wins; it gives null when no key
// is equal.
const EmbeddedFile* by_key(std::span<const EmbeddedFile> files, std::string_view key) {
  for (const auto& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const EmbeddedFile* find_asset(std::span<const EmbeddedFile> files, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes are stripped first, so "//app" and "app" give the same key "/app", and an
  // empty path or "/" asks for "index.html".
  std::string rel = path.empty() ? std::string("index.html") : std::string(path);
  const std::string key = "/" + rel;
  if (auto* f = by_key(files, key)) return f;
  if (auto* f = by_key(files, key + ".html")) return f;
  // A key that already ends in '/' takes "index.html" without a second slash. For example,
  // "/docs/" tries "/docs/", "/docs/.html", then "/docs/index.html".
  if (auto* f = by_key(files, ends_with(key, "/") ? key + "index.html" : key + "/index.html"))
    return f;
  // The fallback is null only when the files hold no "/index.html" either.
  return by_key(files, "/index.html");
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".txt", "text/plain"},
  };
  // Matching is by case-sensitive suffix in table order, so "LOGO.PNG" falls through to the binary
  // default.
  for (const auto& t : types)
    if (ends_with(key, t.ext)) return t.type;
  return "application/octet-stream";
}

Expected<std::string> decompress(const EmbeddedFile& file) {
  // The buffer is sized to the recorded raw size. The decoder sets `size` to the bytes it wrote,
  // and any result other than exactly raw_size counts as corrupt rather than being returned padded
  // with zeros.
  std::string out(file.raw_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(file.size, file.data, &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.raw_size)
    return unexpected(std::string("corrupt embedded file ") + std::string(file.key));
  return out;
}

}  // namespace korimbel::assets
