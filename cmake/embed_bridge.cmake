# The bridge's page-side script (src/platform/page/bridge.js), pulled into
# read-only data as it is; both windows inject it. Sets KY_BRIDGE_SCRIPT_CPP.
include(${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
set(KY_BRIDGE_JS ${CMAKE_SOURCE_DIR}/src/platform/page/bridge.js)
ky_embed_file(KY_BRIDGE_SCRIPT_CPP TEXT FILE ${KY_BRIDGE_JS} SYMBOL ky_bridge_script
              HEADER platform/page/bridge_script.h NAMESPACE ky::platform::page FUNCTION bridge_script_source)
