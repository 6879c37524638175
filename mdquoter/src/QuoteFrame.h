// Public header of mdquoter_core.
// A quote message encoded once for the fan-out: the response packet {"status": 0, "params":
// message} that every subscription of the message's instrument, kind and period receives, with
// the message's bytes shared by all of them. Only the packet header (the subscription's seq) and,
// when the subscriber wrote another market text, the market and the lengths that enclose it are
// written per subscription.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "OutChunk.h"
#include "net/bson/bson.h"

namespace mdquoter {

class QuoteFrame : public std::enable_shared_from_this<QuoteFrame> {
public:
    // Null when the message is not {"F": {"M" string, "S" string, "I" int32, "P" int64}, "C":
    // document}.
    static std::shared_ptr<const QuoteFrame> make(const bson::BSONObj& message);

    const std::string& stock() const { return m_stock; }
    int32_t kind() const { return m_kind; }
    int64_t period() const { return m_period; }
    const std::string& market() const { return m_market; }
    // The message's bytes that the subscriptions share.
    const char* bytes() const { return m_bytes; }
    size_t size() const { return m_size; }

    // The packet for a subscription of that market under seq. False when the message's bytes
    // cannot be patched for that market; forMarket then gives a frame that can.
    bool fill(const std::string& market, int64_t seq, OutChunk& out) const;
    // The message as the fan-out sends it to a subscriber of that market, encoded anew.
    std::shared_ptr<const QuoteFrame> forMarket(const std::string& market) const;

    // The document a subscriber of that market receives under "params".
    static bson::BSONObj messageFor(const std::string& market, const std::string& stock, int32_t kind, int64_t period,
                                    const bson::BSONObj& content);

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Made by make() only (Key is private), the frame and its count in one allocation.
    explicit QuoteFrame(Key) {}
    ~QuoteFrame();
    QuoteFrame(const QuoteFrame&) = delete;
    QuoteFrame& operator=(const QuoteFrame&) = delete;

private:
    // The message: a copy of its bytes in the frame arena, or, for another layout, the document
    // itself (never patched, so never shared beyond one market's subscribers).
    bson::BSONObj m_message;
    const char* m_bytes = nullptr;
    size_t m_size = 0;
    bool m_arenaBytes = false;
    std::string m_market, m_stock;
    int32_t m_kind = 0;
    int64_t m_period = 0;
    // The message is laid out as the fan-out's own encoding ("F" first and holding exactly M, S,
    // I, P; then "C" and nothing else): only then may its bytes be patched.
    bool m_canonical = false;
    uint32_t m_afterMarket = 0;  // offset in the message of the byte after the market's zero
};

}  // namespace mdquoter
