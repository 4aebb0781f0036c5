// The load configuration every program of ours carries. Windows looks for
// the DLLs a program imports that are not KnownDLLs (bcrypt, CRYPT32,
// Secur32, ...) beside the program first, so a DLL of that name left in the
// Downloads folder beside the installer would run inside it before main.
// DependentLoadFlags asks for System32 alone when the static imports are
// resolved (Windows 10 1607 and later honour it).
//
// MinGW's headers still call the field Reserved1, and GNU ld 2.40 leaves the
// load-configuration directory empty even when _load_config_used is
// defined: the build points the directory at this record after linking
// (cmake/set_load_configuration.py).
#include <windows.h>

#include <cstddef>

namespace ky::platform::win32 {

// The layout Windows 8.1 introduced (0x94 bytes, up to GuardFlags), all of
// it zero but the size and the flags: no control-flow guard, no security
// cookie, nothing else asked of the loader.
struct LoadConfiguration {
  IMAGE_LOAD_CONFIG_DIRECTORY64 base;
  ULONGLONG guard_check_function;
  ULONGLONG guard_dispatch_function;
  ULONGLONG guard_function_table;
  ULONGLONG guard_function_count;
  DWORD guard_flags;
};

constexpr LoadConfiguration system32_only_configuration() {
  LoadConfiguration configuration{};
  configuration.base.Size = offsetof(LoadConfiguration, guard_flags) + sizeof(DWORD);
  configuration.base.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;  // DependentLoadFlags
  return configuration;
}

}  // namespace ky::platform::win32

// The name the loader's directory is pointed at.
extern "C" {
extern const ky::platform::win32::LoadConfiguration _load_config_used;
const ky::platform::win32::LoadConfiguration _load_config_used =
    ky::platform::win32::system32_only_configuration();
}
