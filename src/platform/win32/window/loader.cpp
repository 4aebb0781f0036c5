#include "platform/win32/window/loader.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/error_text.h"
#include "platform/sha256.h"
#include "platform/win32/win32_text.h"

namespace ky::platform::win32 {
namespace {

Outcome<std::string> hash_of(std::span<const std::byte> bytes) {
  auto hasher = make_sha256();
  if (!hasher) return fail(hasher.error());
  (*hasher)->update(bytes);
  auto digest = (*hasher)->finish();
  if (!digest) return fail(digest.error());
  return sha256_hex(*digest);
}

// Whether the file at `path` holds exactly `bytes`.
bool holds(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // A file that is missing or cannot be opened counts as not matching, so place_loader goes on to
  // write it. The sizes are compared before the content, which keeps std::equal from reading past
  // the end of `bytes`.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return found.size() == bytes.size() &&
         std::equal(found.begin(), found.end(), bytes.begin(),
                    [](char a, std::byte b) { return static_cast<std::byte>(a) == b; });
}

// Whether the file open at `file` holds exactly `bytes`, read through that
// handle.
bool handle_holds(HANDLE file, std::span<const std::byte> bytes) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != bytes.size()) return false;
  std::vector<std::byte> found(bytes.size());
  std::size_t done = 0;
  while (done < found.size()) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(found.size() - done, 1 << 20));
    if (!::ReadFile(file, found.data() + done, want, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return std::equal(found.begin(), found.end(), bytes.begin());
}

// The test copy may load the tests' loader double in place of the real one
// (KY_WEBVIEW2_LOADER_FILE): it is no copy of the embedded bytes, and is
// still loaded through the held handle.
bool is_test_double(const std::filesystem::path& path) {
#ifdef KY_WEBVIEW2_TEST_HOOKS
  const wchar_t* other = _wgetenv(L"KY_WEBVIEW2_LOADER_FILE");
  return other != nullptr && *other != L'\0' && path == std::filesystem::path(other);
#else
  (void)path;
  return false;
#endif
}

}  // namespace

Outcome<std::filesystem::path> place_loader(const std::filesystem::path& folder, std::span<const std::byte> bytes) {
  auto hex = hash_of(bytes);
  if (!hex) return fail(hex.error());
  const auto path = folder / (*hex + ".dll");
  // The name alone proves nothing about the content: a truncated or altered file under the right
  // name fails this comparison and is replaced below.
  if (holds(path, bytes)) return path;

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail(fmt::format("no se pudo crear {}: {}", to_utf8(folder.wstring()), platform::error_text(error)));
  }
  // Written beside its final name and moved over it: a reader never sees
  // half a file, and two programs starting at once each write their own.
  const auto partial = folder / fmt::format("{}.{}.part", *hex, ::GetCurrentProcessId());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings a buffered write error out here, and a failed open shows up here too. The
    // enclosing block then closes the file, since Windows would refuse to move it while this
    // stream holds it open.
    if (!out.flush()) {
      std::filesystem::remove(partial, error);
      return fail(fmt::format("no se pudo escribir {}", to_utf8(partial.wstring())));
    }
  }
  if (!::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Read before the partial file is removed, because that call may change the thread's last
    // error.
    const auto text = last_error_text();
    std::filesystem::remove(partial, error);
    // Another program of ours may hold it loaded: its bytes are ours if they
    // match.
    if (holds(path, bytes)) return path;
    return fail(fmt::format("no se pudo colocar {}: {}", to_utf8(path.wstring()), text));
  }
  // Reads the file back under its final name, so a path is returned only after its content has
  // been compared.
  if (!holds(path, bytes)) return fail(fmt::format("{} no coincide con el cargador del programa", to_utf8(path.wstring())));
  return path;
}

Outcome<WebView2Loader> load_loader(const std::filesystem::path& path) {
  // One handle that lets others read but never write, delete or rename the
  // file, held from the check of its bytes until the system has mapped it:
  // what is loaded is what was checked, even in a folder another program
  // can write to.
  Handle held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) return fail(fmt::format("no se pudo abrir {}: {}", to_utf8(path.wstring()), last_error_text()));
  if (!is_test_double(path) && !handle_holds(held.get(), embedded_webview2_loader())) {
    return fail(fmt::format("{} no coincide con el cargador del programa", to_utf8(path.wstring())));
  }
  WebView2Loader loader;
  // By its full path; its own imports (KERNEL32 alone) come from System32.
  loader.module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader.module == nullptr) {
    return fail(fmt::format("no se pudo cargar {}: {}", to_utf8(path.wstring()), last_error_text()));
  }
  loader.create_environment = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(::GetProcAddress(loader.module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.browser_version = reinterpret_cast<BrowserVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(loader.module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader.create_environment == nullptr || loader.browser_version == nullptr) {
    ::FreeLibrary(loader.module);
    return fail(fmt::format("{} no es el cargador de WebView2", to_utf8(path.wstring())));
  }
  return loader;
}

}  // namespace ky::platform::win32
