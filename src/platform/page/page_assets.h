#pragma once
// The page's files as the programs carry them: Brotli-compressed, keyed by
// their path on the page. Both windows serve them from one origin of their own.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace ky::platform::page {

// Sent with every file of the page. Everything the page loads is embedded,
// so nothing may come from elsewhere, and nothing written inline (scripts,
// handler attributes, style attributes) runs or applies: a file name or a
// message that ever reached the document as markup stays inert. Bootstrap's
// stylesheet draws its check marks with data: images.
inline constexpr std::string_view content_policy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/logo-gold.png", ...
  std::span<const std::byte> compressed;
};

// Every embedded file, sorted by path. Defined by a file the build generates.
std::span<const PageAsset> page_assets();

// The asset at `path` ("/" means the page itself); null when there is none.
const PageAsset* find_page_asset(std::string_view path);

// The MIME type the webview needs for `path`, from its extension;
// "application/octet-stream" for an extension the page does not use.
std::string_view content_type_for(std::string_view path);

// The asset's original bytes.
Outcome<std::string> decode_page_asset(const PageAsset& asset);

}  // namespace ky::platform::page
