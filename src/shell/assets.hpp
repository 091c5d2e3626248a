// The page embedded in the executable: Brotli-compressed files keyed by path, and the rules by which
// a request of the web view finds its file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace korimbel::assets {

struct EmbeddedFile {
  std::string_view key;  // "/index.html", "/assets/index-abc.js"
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // decompressed
};

// The files of the generated source (built with the program).
std::span<const EmbeddedFile> embedded_files();
// 32 x 32 RGBA, rows top to bottom.
const unsigned char* window_icon_rgba();

// The file that answers a request for `path`: the exact key, then the path with ".html", then with
// "/index.html", else the document itself, so that the page's own routes load the page.
const EmbeddedFile* find_asset(std::span<const EmbeddedFile> files, std::string_view path);

std::string_view content_type_for(std::string_view key);

Expected<std::string> decompress(const EmbeddedFile& file);

}  // namespace korimbel::assets
