/*
 * Builds, for test builds, the environment options that make WebView2 listen on a debugging port.
 * The port is read from the environment and checked by debug_port_asked; a valid one goes to
 * make_debug_options, which turns it into a browser argument held by a new COM object. The getters
 * hand out copies that the receiver frees, and the setters replace the stored text, so no string
 * memory is shared with the runtime.
 */
#include "platform/win32/window/debug_options.h"

#ifdef KY_WEBVIEW2_TEST_HOOKS
#include <cstdlib>
#include <string>

#include "platform/win32/window/com_handler.h"

namespace ky::platform::win32 {
namespace {

// COM getters return strings that the receiver releases with CoTaskMemFree, so the copy must come
// from CoTaskMemAlloc. The extra element is for the terminator, which std::wstring::copy does not
// write.
LPWSTR co_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  text.copy(out, text.size());
  out[text.size()] = L'\0';
  return out;
}

// The options object the SDK's own header builds with WRL, which MinGW
// lacks: the four properties of the first version, nothing more.
class DebugOptions final
    : public ComObject<DebugOptions, ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
 public:
  explicit DebugOptions(unsigned port) : arguments_(L"--remote-debugging-port=" + std::to_wstring(port)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return take(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return take(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return take(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    single_sign_on_ = allow;
    return S_OK;
  }

 private:
  // Private, with ComObject as a friend, so outside code can neither delete the object nor put it
  // on the stack.
  ~DebugOptions() = default;
  friend class ComObject;
  static HRESULT give(const std::wstring& text, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = co_copy(text);
    // Empty text still gives a one-character allocation, so null here means out of memory and not
    // an unset property.
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT take(std::wstring& text, LPCWSTR value) {
    // Null is stored as empty text, because assigning a null pointer to a std::wstring is
    // undefined.
    text = value != nullptr ? value : L"";
    return S_OK;
  }

  std::wstring arguments_;
  std::wstring language_;
  // The oldest runtime of the stable channel: any runtime installed will do.
  std::wstring target_version_ = L"86.0.616.0";
  BOOL single_sign_on_ = FALSE;
};

}  // namespace

std::optional<unsigned> debug_port_asked() {
  const char* text = std::getenv("KY_WEBVIEW2_DEBUG_PORT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text, &end, 10);
  // The whole text must be a number: "9222x" leaves `end` at the x and is refused. A number too
  // large for strtoul comes back as ULONG_MAX, which the upper bound refuses.
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return static_cast<unsigned>(port);
}

ICoreWebView2EnvironmentOptions* make_debug_options(unsigned port) { return new DebugOptions(port); }

}  // namespace ky::platform::win32
#endif
