#pragma once
// The heap of a program whose threads hand buffers of megabytes to one
// another (the content installation receives chunks on its connections'
// threads, decodes them on others and lets them go on the writer's and the
// digests'). Called once at the start of main, before any other thread.
namespace ky::platform {

void share_heap_between_threads();

}  // namespace ky::platform
