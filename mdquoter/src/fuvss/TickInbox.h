// Internal to mdquoter/src/: included by its own source files only.
// Ticks on their way from the market-data API's callback threads to a module's worker. They wait
// in segments of a fixed size: a push never moves the ticks already waiting (a lagging worker does
// not make each push dearer), the worker takes them all at once, and hands the segments back for
// the next pushes.
#pragma once

#include <cstddef>
#include <mutex>

#include "mdapi/MdApi.h"

namespace mdquoter {
namespace fuvss {

class TickInbox {
public:
    struct Segment {
        static constexpr size_t CAPACITY = 64;
        Segment* next = nullptr;
        size_t count = 0;
        CThostFtdcDepthMarketDataField ticks[CAPACITY];
    };

    TickInbox() = default;
    ~TickInbox();
    TickInbox(const TickInbox&) = delete;
    TickInbox& operator=(const TickInbox&) = delete;

    // Any thread. True when the worker is to be woken: nothing was waiting, or the worker has
    // taken what was.
    bool push(const CThostFtdcDepthMarketDataField& tick);
    // Worker: every waiting tick, in order, as a list of segments (null when none); the next push
    // wakes the worker again. Give the list back with recycle.
    Segment* take();
    void recycle(Segment* list);

private:
    static void destroy(Segment* list);

    std::mutex m_lock;  // everything below
    Segment* m_head = nullptr;
    Segment* m_tail = nullptr;
    Segment* m_spare = nullptr;  // emptied segments for the next pushes
    size_t m_spareCount = 0;
    bool m_woken = false;
};

}  // namespace fuvss
}  // namespace mdquoter
