/*
 * Finds an embedded file by its path, unpacks its Brotli data into memory and picks a MIME type
 * from a path's extension. The steps share no state, and nothing unpacked is cached. Only the
 * lookup turns "/" into "/index.html"; content_type_for("/") sees no extension and gives
 * "application/octet-stream", so ask it about the found asset's own path.
 */
#include "platform/page/page_assets.h"

#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace ky::platform::page {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".woff2", "font/woff2"},
    {".ico", "image/x-icon"},
}};

}  // namespace

const PageAsset* find_page_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : page_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  // Searching after the last slash keeps a dot in a folder name from counting: "/v1.2/readme" has
  // no extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& [known, type] : types) {
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

Outcome<std::string> decode_page_asset(const PageAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("sin memoria para descomprimir la página");
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  std::size_t available_in = asset.compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(asset.compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All the input is handed over at the start, so a result asking for more means a cut-off stream;
  // it ends the loop and fails below. A 150 KiB file takes rounds of 64, 64 and 22 KiB.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  // Read before the state is destroyed, since the code lives in it.
  const auto code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  // Bytes left after a complete stream count as damage too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail(fmt::format("{} está dañado en el programa ({})", asset.path,
                            BrotliDecoderErrorString(code)));
  }
  return out;
}

}  // namespace ky::platform::page
