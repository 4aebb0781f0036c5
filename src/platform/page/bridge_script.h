#pragma once
// The page-side half of the bridge (bridge.js beside this file), embedded at
// build time. Both windows inject it before the page's own script, followed
// by the call with their settings.
#include <string_view>

namespace ky::platform::page {

std::string_view bridge_script_source();

}  // namespace ky::platform::page
