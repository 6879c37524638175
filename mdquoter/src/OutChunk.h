// Public header of mdquoter_core.
// One queued piece of a subscriber's output: a few bytes of its own (a packet header and the
// parts of a document that differ per subscription) followed by bytes shared with other
// subscribers, which the chunk keeps alive without copying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mdquoter {

struct OutChunk {
    static constexpr size_t HEAD_CAPACITY = 96;

    // Written in this order: head, then the shared bytes, then one zero byte when closeDocument.
    std::array<char, HEAD_CAPACITY> head;
    uint8_t headSize = 0;
    bool closeDocument = false;
    uint32_t sharedSize = 0;
    const char* shared = nullptr;
    std::shared_ptr<const void> keep;  // owns the shared bytes

    size_t size() const { return size_t(headSize) + sharedSize + (closeDocument ? 1 : 0); }
    // The bytes in one piece (for a connection that has no chunk queue).
    void flatten(std::string& out) const;
    // A private copy of the bytes: inline when they fit, else in a buffer of their own in the frame
    // arena.
    static OutChunk copyOf(const char* data, size_t count);
};

}  // namespace mdquoter
