#pragma once
// The WebView2 callback objects the window makes, and the runtime's own
// strings, for the files of this folder.
#include <windows.h>

#include <WebView2.h>

#include <string>
#include <string_view>

#include "platform/win32/window/com_handler.h"

namespace ky::platform::win32 {

using EnvironmentCompleted = ComHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                        ICoreWebView2Environment*>;
using ControllerCompleted = ComHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                       IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                       ICoreWebView2Controller*>;
using ResourceRequested = ComHandler<ICoreWebView2WebResourceRequestedEventHandler,
                                     IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                     ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = ComHandler<ICoreWebView2NavigationStartingEventHandler,
                                      IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                      ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = ComHandler<ICoreWebView2NewWindowRequestedEventHandler,
                                      IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2NewWindowRequestedEventArgs*>;
using MessageReceived = ComHandler<ICoreWebView2WebMessageReceivedEventHandler,
                                   IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = ComHandler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                                 ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = ComHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                               LPCWSTR>;
using MoveFocusRequested = ComHandler<ICoreWebView2MoveFocusRequestedEventHandler,
                                      IID_ICoreWebView2MoveFocusRequestedEventHandler, ICoreWebView2Controller*,
                                      ICoreWebView2MoveFocusRequestedEventArgs*>;
using BrowserProcessExited = ComHandler<ICoreWebView2BrowserProcessExitedEventHandler,
                                        IID_ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                                        ICoreWebView2BrowserProcessExitedEventArgs*>;

using NavigationCompleted = ComHandler<ICoreWebView2NavigationCompletedEventHandler,
                                       IID_ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                       ICoreWebView2NavigationCompletedEventArgs*>;
using RasterizationScaleChanged = ComHandler<ICoreWebView2RasterizationScaleChangedEventHandler,
                                             IID_ICoreWebView2RasterizationScaleChangedEventHandler,
                                             ICoreWebView2Controller*, IUnknown*>;

// A string the runtime allocated, freed on every path.
struct CoString {
  LPWSTR text = nullptr;
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { ::CoTaskMemFree(text); }
  std::wstring_view view() const { return text != nullptr ? std::wstring_view(text) : std::wstring_view(); }
};

std::string hresult_text(HRESULT result);

}  // namespace ky::platform::win32
