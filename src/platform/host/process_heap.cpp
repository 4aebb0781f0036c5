// glibc gives each thread that allocates a heap of its own, and each heap
// keeps megabytes that other threads freed in it in reserve: with a dozen
// threads passing chunks along, that reserve was a quarter of the content
// installation's memory. Two heaps for every thread keep it small without
// the threads waiting on each other's allocations.
#include "platform/process_heap.h"

#include <malloc.h>

namespace ky::platform {

void share_heap_between_threads() { (void)mallopt(M_ARENA_MAX, 2); }

}  // namespace ky::platform
