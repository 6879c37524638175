/*
 * Keeps the exchanges, instruments, products and trading date of each trading platform, and
 * announces their changes. The centre holds one product object per platform id; each fills itself
 * on construction from its stored lists, or from the configuration when there are none. Later
 * lists enter through the centre and reach the platform's updateList, which sets the date, merges
 * the list under the platform's lock, copies the result to the configuration and emits signals
 * that the centre repeats as its own. Lists and maps are published as shared const snapshots that
 * are replaced, not edited, so readers use them without the lock. Methods ending in Locked expect
 * m_mutex to be held already.
 */
#include "core/ExchangeProductCenter.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

#include "core/ServiceConfig.h"
#include "records/FieldIO.h"
#include "store/PersistService.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {

namespace {

// Instruments expiring this many days from today or fewer are listed as near expiry.
const int kExpiryWindowDays = 5;

// Seconds since the epoch; the default clock, which the constructors taking a Clock let a caller
// replace.
std::int64_t systemClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One list of a resume: the list stored under key (with its trading date) when there is one,
// else the configuration's. apply takes the date and the list and gives the size it leaves.
template <class Item, class Apply>
void resumeList(const std::string& key, const char* listName, const char* what, const CServiceConfig& config,
                std::vector<Item> (CServiceConfig::*configured)() const, Apply apply) {
    bson::BSONObj doc = CPersistService::instance()->get(key, STORE_TRADE_DATA);
    std::vector<Item> list;
    std::string tradeDate;
    // A damaged record counts as none.
    if (utils::readField(doc, listName, list) && !list.empty()) {
        // The list is still used when its date can't be read; apply then gets an empty date.
        if (!utils::readField(doc, "tradeDate", tradeDate)) tradeDate.clear();
        apply(tradeDate, list);
        return;
    }
    // The stored list was missing, damaged or empty, so the configuration supplies both the list
    // and, below, the date that goes with it.
    list = (config.*configured)();
    utils::logStdFile(utils::LOG_INFO, "Platform resume %s list, size = %d.", what, static_cast<int>(list.size()));
    std::size_t size = apply(config.getTradeDate(), list);
    utils::logStdFile(utils::LOG_INFO, "Platform resume %s list done, size = %d.", what, static_cast<int>(size));
}

// One shared empty list, built on first use. It stands in where there is no list yet, so callers
// can dereference the pointer without a null test.
const std::shared_ptr<const CFtPlatformExchangeProduct::InstrumentList>& emptyInstrumentList() {
    static const auto s_empty = std::make_shared<const CFtPlatformExchangeProduct::InstrumentList>();
    return s_empty;
}

const std::shared_ptr<const CFtPlatformExchangeProduct::InstrumentMap>& emptyInstrumentMap() {
    static const auto s_empty = std::make_shared<const CFtPlatformExchangeProduct::InstrumentMap>();
    return s_empty;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CFtPlatformExchangeProduct

CFtPlatformExchangeProduct::CFtPlatformExchangeProduct(int platformId)
    : CFtPlatformExchangeProduct(platformId, *CServiceConfig::instance(), &systemClock) {}

// Every snapshot pointer starts on an empty container, because the merge code and the getters
// dereference them without a test. The configuration is held by reference and must outlive this
// object. resume() runs in the body, once all members it uses exist.
CFtPlatformExchangeProduct::CFtPlatformExchangeProduct(int platformId, CServiceConfig& config, Clock clock)
    : m_nPlatformID(platformId),
      m_spExchanges(std::make_shared<const ExchangeList>()),
      m_spInstruments(emptyInstrumentList()),
      m_spProducts(std::make_shared<const ProductMap>()),
      m_spInstrumentMap(emptyInstrumentMap()),
      m_config(config),
      m_clock(std::move(clock)) {
    resume();
}

CFtPlatformExchangeProduct::~CFtPlatformExchangeProduct() = default;

// Keeps the records of different platforms apart: name "stockList" on platform 7 gives
// "trader____stockList____7".
std::string CFtPlatformExchangeProduct::storeKey(const char* name) const {
    return std::string("trader____") + name + "____" + std::to_string(m_nPlatformID);
}

void CFtPlatformExchangeProduct::resume() {
    utils::logStdFile(utils::LOG_INFO, "Platform %d resume.", m_nPlatformID);
    // Held over both lists, which is why the lambdas below call the Locked variants: m_mutex is
    // not recursive, and the public methods would lock it a second time and hang.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Resuming announces nothing: the dates and lists are stored without the signals.
    resumeList<ExchangeDetail>(storeKey("exchangeList"), "exchangeList", "exchange", m_config,
                               &CServiceConfig::getExchanges, [this](const std::string& date, const ExchangeList& list) {
                                   storeTradeDateLocked(date);
                                   mergeExchangeListLocked(list);
                                   return m_spExchanges->size();
                               });
    resumeList<InstrumentDetail>(storeKey("stockList"), "stockList", "instrument", m_config,
                                 &CServiceConfig::getInstruments,
                                 [this](const std::string& date, const InstrumentList& list) {
                                     // The date must be in place before the list, since
                                     // setInstrumentListLocked drops instruments that expired
                                     // before it.
                                     storeTradeDateLocked(date);
                                     setInstrumentListLocked(list);
                                     return m_spInstruments->size();
                                 });
}

// Tells a first date from a real change, so that only the latter is announced. Starting from no
// date, "20240105" gives First, the same date again gives None, and "20240108" gives Changed. The
// caller holds m_mutex.
CFtPlatformExchangeProduct::DateChange CFtPlatformExchangeProduct::storeTradeDateLocked(const std::string& date) {
    if (date == m_strTradeDate) return DateChange::None;
    bool first = m_strTradeDate.empty();
    m_strTradeDate = date;
    return first ? DateChange::First : DateChange::Changed;
}

// Returns true only when one date replaced another. A first date is stored without a signal and
// gives false, just like an unchanged one.
bool CFtPlatformExchangeProduct::setTradeDate(const std::string& date) {
    DateChange change;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change = storeTradeDateLocked(date);
    }
    // Receivers ask for the date again, so it is stored before they hear of it.
    if (change != DateChange::Changed) return false;
    // Emitted after the block has released m_mutex: a receiver calling getTradeDate() would
    // otherwise lock it again on the same thread and hang.
    m_sigTradeDate(date);
    return true;
}

// Adds the exchanges whose id is not yet known and returns whether there were any. Known ones keep
// their old fields and none is removed: A, B merged with B, C, C leaves A, B, C. The caller holds
// m_mutex.
bool CFtPlatformExchangeProduct::mergeExchangeListLocked(const ExchangeList& exchanges) {
    std::set<std::string> known;
    for (const ExchangeDetail& e : *m_spExchanges) known.insert(e.ExchangeID);
    std::shared_ptr<ExchangeList> merged;
    for (const ExchangeDetail& e : exchanges) {
        // The insert both tests and records the id, so a repeat within the incoming list is
        // skipped as well.
        if (!known.insert(e.ExchangeID).second) continue;
        // Copied at the first new exchange only. Readers may hold the current snapshot, so it is
        // not appended to in place, and when nothing is new it stays published as it is.
        if (!merged) merged = std::make_shared<ExchangeList>(*m_spExchanges);
        merged->push_back(e);
    }
    if (!merged) return false;
    m_spExchanges = std::move(merged);
    return true;
}

bool CFtPlatformExchangeProduct::mergeExchangeList(const ExchangeList& exchanges) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return mergeExchangeListLocked(exchanges);
}

// Merges new instruments into a copy of the current list, drops the expired ones, then rebuilds
// the id map and the product map from what remains. Returns true when an instrument was added or
// dropped; new field values for a known id are ignored and don't count as a change. The caller
// holds m_mutex.
bool CFtPlatformExchangeProduct::setInstrumentListLocked(const InstrumentList& instruments) {
    const bool logging = utils::logEnabled(utils::LOG_DEBUG);
    auto list = std::make_shared<InstrumentList>(*m_spInstruments);
    std::set<std::string> known;
    for (const InstrumentDetail& i : *list) known.insert(i.InstrumentID);

    // Known instruments keep their old fields; instruments missing from the new list stay.
    std::string added;
    bool changed = false;
    for (const InstrumentDetail& i : instruments) {
        if (!known.insert(i.InstrumentID).second) continue;
        list->push_back(i);
        changed = true;
        if (logging) added += i.InstrumentID + ",";
    }

    std::string removed;
    // Without a trading date there is nothing to compare with, so nothing expires.
    if (!m_strTradeDate.empty()) {
        // Compares as text, which follows the calendar as long as both dates are written as
        // yyyymmdd. With a trading date of "20240110", an instrument expiring "20240109" goes and
        // one expiring "20240110" stays through its last day. An empty ExpireDate sorts before any
        // date and so counts as expired.
        auto expired = [this](const InstrumentDetail& i) { return i.ExpireDate < m_strTradeDate; };
        for (const InstrumentDetail& i : *list)
            if (expired(i)) {
                // Noted before the erase below, because remove_if overwrites the expired entries
                // and their ids could no longer be read afterwards.
                changed = true;
                if (logging) removed += i.InstrumentID + ",";
            }
        list->erase(std::remove_if(list->begin(), list->end(), expired), list->end());
    }

    utils::logStdFile(utils::LOG_DEBUG, "Platform %d add instruments: %s", m_nPlatformID, added.c_str());
    utils::logStdFile(utils::LOG_DEBUG, "Platform %d del instruments: %s", m_nPlatformID, removed.c_str());

    // Built afresh from the final list, so a dropped instrument also leaves the map, and a product
    // disappears with its last instrument.
    auto byId = std::make_shared<InstrumentMap>();
    auto products = std::make_shared<ProductMap>();
    for (const InstrumentDetail& i : *list) {
        byId->emplace(i.InstrumentID, i);
        // A product takes its exchange and class from its first instrument in list order; later
        // instruments of the same product don't alter it.
        if (products->count(i.ProductID) != 0) continue;
        CFtProductInfo product;
        product.m_strProductID = i.ProductID;
        product.m_strExchangeID = i.ExchangeID;
        product.m_nProductClass = i.ProductClass;
        products->emplace(i.ProductID, product);
    }
    // The three snapshots are swapped under one hold of the lock. Readers still holding the old
    // ones keep them alive and unchanged.
    m_spInstruments = std::move(list);
    m_spInstrumentMap = std::move(byId);
    m_spProducts = std::move(products);
    // Reads the member because list was moved from above. This runs even when no instrument was
    // added or dropped.
    updateExchangeStatusLocked(*m_spInstruments);
    return changed;
}

bool CFtPlatformExchangeProduct::setInstrumentList(const InstrumentList& instruments) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return setInstrumentListLocked(instruments);
}

// Refreshes the trading flag of each exchange in the list, taking it from that exchange's first
// instrument. If the first instrument of an exchange has IsTrading 1 and a later one has 0, the
// exchange gets 1. Exchanges with no instrument in the list keep their entry untouched. The caller
// holds m_mutex.
void CFtPlatformExchangeProduct::updateExchangeStatusLocked(const InstrumentList& instruments) {
    std::set<std::string> seen;
    for (const InstrumentDetail& i : instruments) {
        if (!seen.insert(i.ExchangeID).second) continue;  // each exchange at its first instrument
        auto it = std::find_if(m_vExchangeStatus.begin(), m_vExchangeStatus.end(),
                               [&](const CFtExchangeStatus& s) { return s.m_strExchangeID == i.ExchangeID; });
        if (it != m_vExchangeStatus.end()) {
            // Only the flag changes for a known exchange; m_nStatus keeps its value, and the -1
            // below is given to new entries alone.
            it->m_nIsTrading = i.IsTrading;
            continue;
        }
        CFtExchangeStatus status;
        status.m_strExchangeID = i.ExchangeID;
        status.m_nStatus = -1;
        status.m_nIsTrading = i.IsTrading;
        m_vExchangeStatus.push_back(status);
    }
}

void CFtPlatformExchangeProduct::updateExchangeStatus(const InstrumentList& instruments) {
    std::lock_guard<std::mutex> lock(m_mutex);
    updateExchangeStatusLocked(instruments);
}

// The common path of both updates. The date goes first, so its receivers hear of it before the
// list changes and the expiry test uses the new date. mergeLocked runs with m_mutex held and
// returns the snapshot to announce, or null when nothing changed.
template <class MergeLocked, class Signal>
void CFtPlatformExchangeProduct::updateList(const std::string& tradeDate, MergeLocked mergeLocked, Signal& signal) {
    const bool changed = setTradeDate(tradeDate);
    decltype(mergeLocked()) list;
    {
        // The lock was free between setTradeDate and here, so another update may have stored a
        // later date. That is why the configuration gets m_strTradeDate and not the argument.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Written back under the product's lock, so two updates can't leave the older list there.
        if (changed) m_config.setTradeDate(m_strTradeDate);
        list = mergeLocked();
    }
    // Emitted without the lock, so receivers may call the getters. The local pointer keeps this
    // snapshot alive even if another update replaces it meanwhile.
    if (list) signal(*list);
}

// When at least one exchange is new, the configuration and the receivers get the whole merged
// list, not just the additions.
void CFtPlatformExchangeProduct::updateExchangeList(const std::string& tradeDate, const ExchangeList& exchanges) {
    updateList(tradeDate, [&] {
        ExchangeListPtr merged;
        if (!mergeExchangeListLocked(exchanges)) return merged;
        merged = m_spExchanges;
        m_config.setExchanges(*merged);
        return merged;
    }, m_sigExchangeList);
}

void CFtPlatformExchangeProduct::updateInstrumentList(const std::string& tradeDate,
                                                      const InstrumentList& instruments) {
    updateList(tradeDate, [&] {
        InstrumentListPtr list;
        // A null list tells updateList to stay silent, and the configuration is left alone. The
        // exchanges' trading flags have been refreshed all the same.
        if (!setInstrumentListLocked(instruments)) return list;
        list = m_spInstruments;
        m_config.setInstruments(*list);
        return list;
    }, m_sigInstrumentList);
}

// The lock covers only the copy of the pointer. The list behind it is not modified once published,
// so the caller can walk it freely but won't see later updates in it.
CFtPlatformExchangeProduct::ExchangeListPtr CFtPlatformExchangeProduct::getExchangeList() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spExchanges;
}

CFtPlatformExchangeProduct::InstrumentListPtr CFtPlatformExchangeProduct::getInstrumentList() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spInstruments;
}

CFtPlatformExchangeProduct::InstrumentMapPtr CFtPlatformExchangeProduct::getInstrumentMap() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spInstrumentMap;
}

// Returns a copy, which is m_defaultInstrument when the id is unknown; use hasInstrument to tell
// the two cases apart.
InstrumentDetail CFtPlatformExchangeProduct::getInstrument(const std::string& instrumentId) const {
    InstrumentMapPtr byId = getInstrumentMap();
    auto it = byId->find(instrumentId);
    return it == byId->end() ? m_defaultInstrument : it->second;
}

CFtProductInfo CFtPlatformExchangeProduct::findProduct(const std::string& productId) const {
    std::shared_ptr<const ProductMap> products;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        products = m_spProducts;
    }
    auto it = products->find(productId);
    return it == products->end() ? m_defaultProduct : it->second;
}

// Goes from instrument to product id to product. The two snapshots are taken under separate locks,
// so a list update can fall between them; a product that is gone by then gives the default, as an
// unknown instrument does.
CFtProductInfo CFtPlatformExchangeProduct::getProductInfo(const std::string& instrumentId) const {
    InstrumentMapPtr byId = getInstrumentMap();
    auto it = byId->find(instrumentId);
    if (it == byId->end()) return m_defaultProduct;
    return findProduct(it->second.ProductID);
}

std::string CFtPlatformExchangeProduct::getProductId(const std::string& instrumentId) const {
    return getProductInfo(instrumentId).m_strProductID;
}

bool CFtPlatformExchangeProduct::hasInstrument(const std::string& instrumentId) const {
    return getInstrumentMap()->count(instrumentId) != 0;
}

std::string CFtPlatformExchangeProduct::getTradeDate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strTradeDate;
}

// Returns a copy and not a shared snapshot, because updateExchangeStatusLocked edits this vector
// in place.
std::vector<CFtExchangeStatus> CFtPlatformExchangeProduct::getExchangeStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vExchangeStatus;
}

// Lists the instruments that expire from today up to kExpiryWindowDays ahead, each with its
// remaining days. Today comes from the clock, not from the stored trading date.
std::vector<InstrumentExpireDetail> CFtPlatformExchangeProduct::getInstrumentExpires() const {
    // Today in UTC+8 like every other trading date, whatever the machine's zone.
    std::int64_t now = m_clock();
    std::int64_t today = 0;
    // Dates become day numbers because yyyymmdd values can't be subtracted across a month end:
    // 20240202 less 20240130 is 72 as plain numbers but 3 in days.
    utils::ymdToDay(std::to_string(utils::timeToYmd(&now)), today);

    // Held in a local: a range-for over *getInstrumentList() would let the snapshot go at once.
    InstrumentListPtr list = getInstrumentList();
    std::vector<InstrumentExpireDetail> expires;
    for (const InstrumentDetail& i : *list) {
        std::int64_t expireDay = 0;
        // An instrument whose expiry date can't be parsed is left out.
        if (!utils::ymdToDay(i.ExpireDate, expireDay)) continue;
        std::int64_t days = expireDay - today;
        // Both ends count: 0 (expires today) and 5 are listed, -1 and 6 are not.
        if (days < 0 || days > kExpiryWindowDays) continue;
        InstrumentExpireDetail detail;
        detail.market = i.ExchangeID;
        detail.instrument = i.InstrumentID;
        detail.remainDate = static_cast<int>(days);
        detail.expireDate = i.ExpireDate;
        expires.push_back(std::move(detail));
    }
    return expires;
}

// ---------------------------------------------------------------------------------------------
// CFtExchangeProductCenter

CFtExchangeProductCenter::CFtExchangeProductCenter()
    : CFtExchangeProductCenter(*CServiceConfig::instance(), &systemClock) {}

// The clock is copied into each platform created later, and the configuration is passed on by
// reference, so it must outlive the centre and its platforms.
CFtExchangeProductCenter::CFtExchangeProductCenter(CServiceConfig& config, Clock clock)
    : m_config(config), m_clock(std::move(clock)) {}

CFtExchangeProductCenter::~CFtExchangeProductCenter() = default;

// Creates the platforms named in the configuration, once; further calls return at the flag. The
// mutex is recursive because getOrCreatePlatformProduct locks it again inside the loop.
void CFtExchangeProductCenter::init() {
    static const char* const kName = "zaduviriv::CFtExchangeProductCenter::init";
    utils::logStdFile(utils::LOG_DEBUG, "%s", kName);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bInitialised) return;
    utils::logStdFile(utils::LOG_DEBUG, "%s do init.", kName);
    m_bInitialised = true;
    for (const auto& entry : m_config.platforms()) {
        utils::logStdFile(utils::LOG_DEBUG, "Create or get platform center : %d.", entry.first);
        getOrCreatePlatformProduct(entry.first);
    }
}

// A platform not seen before is created here, so lists may arrive without init having named it.
// The centre's lock is taken for the lookup only, not for the update and its signals.
void CFtExchangeProductCenter::onExchangeList(int platformId, const std::string& tradeDate,
                                              const CFtPlatformExchangeProduct::ExchangeList& exchanges) {
    getOrCreatePlatformProduct(platformId)->updateExchangeList(tradeDate, exchanges);
}

void CFtExchangeProductCenter::onInstrumentList(int platformId, const std::string& tradeDate,
                                                const CFtPlatformExchangeProduct::InstrumentList& instruments) {
    getOrCreatePlatformProduct(platformId)->updateInstrumentList(tradeDate, instruments);
}

// One hold of the lock covers the search, the creation and the insertion, so two threads asking
// for the same new id get the same object. The platform's resume therefore also runs under the
// centre's lock.
CFtExchangeProductCenter::ProductPtr CFtExchangeProductCenter::getOrCreatePlatformProduct(int platformId) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_mapPlatforms.find(platformId);
    if (it != m_mapPlatforms.end()) return it->second;

    // Its constructor resumes it, and resuming announces nothing: the forwarding comes after.
    auto product = std::make_shared<CFtPlatformExchangeProduct>(platformId, m_config, m_clock);
    // Must come before writePlatformIds, which reads its ids from this map.
    m_mapPlatforms.emplace(platformId, product);
    writePlatformIds();
    // The handlers use this centre, so they are valid only while it lives. What they pass on
    // carries no platform id: a receiver of the centre's signals gets the date or list but not
    // whose it is.
    m_vForwards.emplace_back(product->m_sigTradeDate.connect([this](const std::string& date) { m_sigTradeDate(date); }));
    m_vForwards.emplace_back(product->m_sigExchangeList.connect(
        [this](const CFtPlatformExchangeProduct::ExchangeList& list) { m_sigExchangeList(list); }));
    m_vForwards.emplace_back(product->m_sigInstrumentList.connect(
        [this](const CFtPlatformExchangeProduct::InstrumentList& list) { m_sigInstrumentList(list); }));
    return product;
}

// Rewrites the full set of ids each time, so platforms 1 and 7 give a "platforms" array holding 1
// and 7. The caller holds m_mutex, as the map is read here.
void CFtExchangeProductCenter::writePlatformIds() {
    bson::BSONObjBuilder builder;
    {
        // The inner block ends the array builder before builder.obj() closes the document around
        // it.
        bson::BSONArrayBuilder ids = builder.subarrayStart("platforms");
        for (const auto& entry : m_mapPlatforms) ids.append(entry.first);
    }
    // Written without looking at the result: the list is rebuilt from the running platforms.
    CPersistService::instance()->put(storeKeyTraderPlatforms(), STORE_TRADE_DATA, builder.obj());
}

// Looks up without creating: an unknown id gives null, which the getters below turn into empty
// results.
CFtExchangeProductCenter::ProductPtr CFtExchangeProductCenter::getPlatformProduct(int platformId) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_mapPlatforms.find(platformId);
    return it == m_mapPlatforms.end() ? ProductPtr() : it->second;
}

// Unlike getPlatformProduct, falls back to the first platform in the map when the id is unknown,
// so the result may belong to another platform. It is null only when there are no platforms at
// all.
CFtExchangeProductCenter::ProductPtr CFtExchangeProductCenter::findPlatformProduct(int platformId) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_mapPlatforms.find(platformId);
    if (it != m_mapPlatforms.end()) {
        utils::logStdFile(utils::LOG_DEBUG, "Return actual platform instrument list.");
        return it->second;
    }
    if (!m_mapPlatforms.empty()) {
        utils::logStdFile(utils::LOG_DEBUG, "Return 1st platform instrument list.");
        return m_mapPlatforms.begin()->second;
    }
    utils::logStdFile(utils::LOG_DEBUG, "Return default (empty) platform instrument list.");
    return ProductPtr();
}

InstrumentDetail CFtExchangeProductCenter::getInstrument(int platformId, const std::string& instrumentId) {
    ProductPtr product = getPlatformProduct(platformId);
    return product ? product->getInstrument(instrumentId) : InstrumentDetail();
}

// Not null even for an unknown platform, so the result can be walked directly.
CFtPlatformExchangeProduct::InstrumentListPtr CFtExchangeProductCenter::getInstrumentList(int platformId) {
    ProductPtr product = getPlatformProduct(platformId);
    return product ? product->getInstrumentList() : emptyInstrumentList();
}

CFtPlatformExchangeProduct::InstrumentMapPtr CFtExchangeProductCenter::getInstrumentMap(int platformId) {
    ProductPtr product = getPlatformProduct(platformId);
    return product ? product->getInstrumentMap() : emptyInstrumentMap();
}

std::string CFtExchangeProductCenter::getProductId(int platformId, const std::string& instrumentId) {
    ProductPtr product = getPlatformProduct(platformId);
    return product ? product->getProductId(instrumentId) : std::string();
}

// Empty both for an unknown platform and for one that has no date yet.
std::string CFtExchangeProductCenter::getTradeDate(int platformId) {
    ProductPtr product = getPlatformProduct(platformId);
    return product ? product->getTradeDate() : std::string();
}

std::vector<InstrumentExpireDetail> CFtExchangeProductCenter::getInstrumentExpires(int platformId) {
    ProductPtr product = getPlatformProduct(platformId);
    return product ? product->getInstrumentExpires() : std::vector<InstrumentExpireDetail>();
}

}  // namespace zaduviriv
