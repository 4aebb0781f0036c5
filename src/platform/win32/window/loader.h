#pragma once
// WebView2's loader. Its DLL travels inside each program (the installer is a
// single downloaded file); at start it is written to the user's local
// application data under a name that is its SHA-256, checked, and loaded by
// its full path.
#include <windows.h>

#include <WebView2.h>

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/outcome.h"

namespace ky::platform::win32 {

// The loader's bytes, pulled in at build time.
std::span<const std::byte> embedded_webview2_loader();

using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

struct WebView2Loader {
  HMODULE module = nullptr;
  CreateEnvironmentFunction create_environment = nullptr;
  BrowserVersionFunction browser_version = nullptr;
};

// Writes `bytes` to `folder`/<sha256>.dll unless a file of those exact bytes
// is there already, and returns its path. Errors are texts.
Outcome<std::filesystem::path> place_loader(const std::filesystem::path& folder, std::span<const std::byte> bytes);

// Loads the DLL at `path` and finds the two functions the window calls.
Outcome<WebView2Loader> load_loader(const std::filesystem::path& path);

}  // namespace ky::platform::win32
