#pragma once
// The web UI files compiled into the agent (generated from web/ at build time).
#include <span>
#include <string_view>

namespace quillon::web_server {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, e.g. "assets/index-3b9d8aa6.js"
  std::string_view data;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace quillon::web_server
