#pragma once

namespace zaduviriv {

// Where the service runs on the thread-caching allocator, its heap grows in huge pages from here
// on. Call once, first thing in main, before other threads start. Does nothing on other builds.
void useHugePageHeap();

}  // namespace zaduviriv
