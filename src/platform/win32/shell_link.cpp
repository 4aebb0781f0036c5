// Shortcuts through the shell's link object (IShellLinkW, saved with
// IPersistFile). COM is set up for the calling thread for the length of one
// save, and every interface is released on every path.
#include "platform/shell_link.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &pointer_; }
  T* operator->() const { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

std::string hresult_text(const char* step, HRESULT result) {
  return fmt::format("{}: {}", step, win32::error_text(static_cast<DWORD>(result)));
}

class Win32ShellLinks final : public ShellLinks {
 public:
  Outcome<void> save(const ShellLinkSpec& shortcut) override {
    const HRESULT started = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE: already set up on this thread; it still needs its own end.
    const bool ours = SUCCEEDED(started);
    if (!ours && started != RPC_E_CHANGED_MODE) return fail(hresult_text("CoInitializeEx", started));
    auto saved = write(shortcut);
    if (ours) ::CoUninitialize();
    return saved;
  }

 private:
  static Outcome<void> write(const ShellLinkSpec& shortcut) {
    ComPtr<IShellLinkW> link;
    HRESULT result = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                        reinterpret_cast<void**>(link.out()));
    if (FAILED(result)) return fail(hresult_text("CoCreateInstance", result));
    if (FAILED(result = link->SetPath(shortcut.target.wstring().c_str()))) {
      return fail(hresult_text("SetPath", result));
    }
    if (FAILED(result = link->SetWorkingDirectory(shortcut.working_folder.wstring().c_str()))) {
      return fail(hresult_text("SetWorkingDirectory", result));
    }
    if (FAILED(result = link->SetIconLocation(shortcut.icon.wstring().c_str(), shortcut.icon_index))) {
      return fail(hresult_text("SetIconLocation", result));
    }
    ComPtr<IPersistFile> file;
    if (FAILED(result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out())))) {
      return fail(hresult_text("QueryInterface", result));
    }
    if (FAILED(result = file->Save(shortcut.link.wstring().c_str(), TRUE))) return fail(hresult_text("Save", result));
    return {};
  }
};

}  // namespace

ShellLinks& system_shell_links() {
  static Win32ShellLinks instance;
  return instance;
}

}  // namespace ky::platform
