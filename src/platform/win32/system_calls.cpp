#include "platform/win32/system_calls.h"

namespace ky::platform::win32 {

SystemCalls& system_calls() {
  static SystemCalls calls;
  return calls;
}

}  // namespace ky::platform::win32
