#pragma once
// Test builds only: the environment's options that open WebView2's remote
// debugging port, so that a test on a real Windows machine can drive the
// window's page over the DevTools protocol. What a player runs never
// creates them.
#include <windows.h>

#include <WebView2.h>

#include <optional>

namespace ky::platform::win32 {

#ifdef KY_WEBVIEW2_TEST_HOOKS
// The port KY_WEBVIEW2_DEBUG_PORT names (1 to 65535), if any.
std::optional<unsigned> debug_port_asked();
// New options with --remote-debugging-port=PORT among the browser's
// arguments, holding one reference for the caller.
ICoreWebView2EnvironmentOptions* make_debug_options(unsigned port);
#endif

}  // namespace ky::platform::win32
