// The process heap on Windows is one for every thread already.
#include "platform/process_heap.h"

namespace ky::platform {

void share_heap_between_threads() {}

}  // namespace ky::platform
