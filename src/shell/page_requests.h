#pragma once
// The window's transport over the one dispatcher: each request the page
// makes is dispatched against a command table, background commands on a
// thread of their own, and the answer handed back to the window as text.
#include "bridge/command_table.h"
#include "platform/webview.h"

namespace ky::shell {

// The table must outlive the window's run.
platform::PageRequestHandler page_request_handler(const bridge::CommandTable& table);

}  // namespace ky::shell
