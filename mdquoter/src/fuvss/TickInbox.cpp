/*
 * Queues ticks from many threads for one consumer in linked segments that are reused. push() fills
 * the tail, take() detaches the whole list in one step, and recycle() must bring it back once it
 * has been read. Between the last two the consumer owns the segments, so it reads them without the
 * lock.
 */
#include "fuvss/TickInbox.h"

namespace mdquoter {
namespace fuvss {

namespace {
// Spare segments kept: about 2,000 ticks, what a worker behind by a few milliseconds holds.
constexpr size_t SPARE_SEGMENTS = 32;
}  // namespace

TickInbox::~TickInbox() {
    destroy(m_head);
    destroy(m_spare);
}

void TickInbox::destroy(Segment* list) {
    while (list != nullptr) {
        Segment* next = list->next;
        delete list;
        list = next;
    }
}

bool TickInbox::push(const CThostFtdcDepthMarketDataField& tick) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_tail == nullptr || m_tail->count == Segment::CAPACITY) {
        Segment* segment = m_spare;
        if (segment != nullptr) {
            m_spare = segment->next;
            --m_spareCount;
            segment->next = nullptr;
            segment->count = 0;
        } else {
            segment = new Segment;  // the ticks are written as they come: not zeroed first
        }
        (m_tail != nullptr ? m_tail->next : m_head) = segment;
        m_tail = segment;
    }
    m_tail->ticks[m_tail->count++] = tick;
    if (m_woken) return false;
    // Stays set until take(), so just one caller per batch is told to wake the consumer.
    m_woken = true;
    return true;
}

TickInbox::Segment* TickInbox::take() {
    std::lock_guard<std::mutex> lock(m_lock);
    Segment* list = m_head;
    m_head = m_tail = nullptr;
    // Reset together with the list, so the next push() asks for a new wake-up.
    m_woken = false;
    return list;
}

void TickInbox::recycle(Segment* list) {
    Segment* surplus = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        while (list != nullptr) {
            Segment* next = list->next;
            if (m_spareCount < SPARE_SEGMENTS) {
                list->next = m_spare;
                m_spare = list;
                ++m_spareCount;
            } else {
                list->next = surplus;
                surplus = list;
            }
            list = next;
        }
    }
    // Surplus segments are freed after the lock is released, so pushing threads do not wait for
    // the deletes.
    destroy(surplus);
}

}  // namespace fuvss
}  // namespace mdquoter
