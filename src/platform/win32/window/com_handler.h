#pragma once
// A COM object of one WebView2 callback interface around a function. The
// interfaces the runtime calls back through all have one Invoke beside
// IUnknown; MinGW has no WRL Callback to make them.
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace ky::platform::win32 {

// A new COM object (its one reference the caller's) held by a ComPtr that
// takes that reference over. Not ComPtr::Attach: MinGW-w64's adds a
// reference of its own (Microsoft's takes the object's over), which would
// keep every object so held alive for good.
template <class T>
Microsoft::WRL::ComPtr<T> adopt(T* fresh) {
  Microsoft::WRL::ComPtr<T> held;
  *held.GetAddressOf() = fresh;
  return held;
}

// IUnknown for a COM object of ours that offers one interface: `Derived`
// (the final class) is deleted when the last reference goes.
template <class Derived, class Interface, const IID& interface_id>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, interface_id)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

template <class Interface, const IID& interface_id, class... Args>
class ComHandler final : public ComObject<ComHandler<Interface, interface_id, Args...>, Interface, interface_id> {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // A new object, its one reference held by the pointer returned: passed
  // straight to the runtime (`.Get()`), it is let go at the end of that
  // call, and the runtime keeps its own reference for as long as it needs.
  static Microsoft::WRL::ComPtr<Interface> make(Function function) {
    return adopt<Interface>(new ComHandler(std::move(function)));
  }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  explicit ComHandler(Function function) : function_(std::move(function)) {}
  ~ComHandler() = default;
  template <class, class, const IID&>
  friend class ComObject;

  Function function_;
};

}  // namespace ky::platform::win32
