#include "HugePageHeap.h"

#ifdef KR_TCMALLOC_EXT
#include <gperftools/malloc_extension.h>

#include "utils/HugePageArena.h"

namespace {

// The thread-caching allocator asks this for its heap's growth, always under its own lock.
class HugePageSysAllocator : public SysAllocator {
public:
    explicit HugePageSysAllocator(SysAllocator* fallback) : m_fallback(fallback) {}

    void* Alloc(size_t size, size_t* actual_size, size_t alignment) override {
        void* p = m_arena.carve(size, alignment);
        if (!p) return m_fallback->Alloc(size, actual_size, alignment);
        if (actual_size) *actual_size = size;
        return p;
    }

private:
    SysAllocator* m_fallback;
    utils::HugePageArena m_arena;
};

}  // namespace

void zaduviriv::useHugePageHeap() {
    MallocExtension* ext = MallocExtension::instance();
    static HugePageSysAllocator allocator(ext->GetSystemAllocator());
    ext->SetSystemAllocator(&allocator);
    // Giving free spans back would split the huge pages into small ones, faulted in again when
    // the heap next grows; the service keeps its peak heap, as it does with the C library's.
    ext->SetMemoryReleaseRate(0);
}

#else

void zaduviriv::useHugePageHeap() {}

#endif
