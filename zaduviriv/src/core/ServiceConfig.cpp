#include "core/ServiceConfig.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "mdquoter/utils/Configuration.h"
#include "utils/LogCenter.h"
#include "utils/PathUtils.h"
#include "utils/StringUtils.h"

namespace zaduviriv {

namespace {

// Like atoi (leading blanks and a sign accepted, stops at the first non-digit, no digits give 0),
// but an overlong number saturates instead of overflowing.
int toInt(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

double toDouble(const char* text) { return std::strtod(text, nullptr); }

// The attribute's text, or null with a warning: a present element that lacks an attribute keeps
// the field's default instead of failing the load.
const char* attribute(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    if (value == nullptr)
        utils::logStdFile(utils::LOG_WARN, "ZADuviriv config element %s has no attribute %s, default kept.",
                          element.Value(), name);
    return value;
}

// Reads the attributes of a record's fields into it, through the record's own field table: texts
// as they stand, integers and doubles with the decimal conversions above. A field whose attribute
// is missing keeps its value.
template <class Record>
void readRecord(const TiXmlElement& element, Record& record) {
    bson::BSONObjBuilder builder;
    for (const utils::FieldInfo& field : Record::fieldTable()) {
        std::string name(field.key);
        const char* value = attribute(element, name.c_str());
        if (value == nullptr) continue;
        switch (field.kind) {
            case utils::FieldKind::Int: builder.append(field.key, toInt(value)); break;
            case utils::FieldKind::Double: builder.append(field.key, toDouble(value)); break;
            default: builder.append(field.key, std::string_view(value)); break;
        }
    }
    record.fromBson(builder.obj());
}

template <class Record>
Record readRecord(const TiXmlElement& element) {
    Record record;
    readRecord(element, record);
    return record;
}

void readGlobal(const TiXmlElement& element, GlobalConfig& global) {
    readRecord(element, global);
    if (global.portal_thread < 1) global.portal_thread = 1;
    const std::string& auth = global.user_auth;
    const bool hex40 = auth.size() == 40 &&
                       std::all_of(auth.begin(), auth.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    // The value itself is never written out.
    if (!auth.empty() && !hex40)
        utils::logStdFile(utils::LOG_ERROR, "ZADuviriv config attribute user_auth is not 40 hexadecimal characters.");
}

void readMySQL(const TiXmlElement& element, utils::CMySQLConnInfo& info) {
    MySQLConfig section;
    section.ip = info.m_strHost;
    section.port = info.m_nPort;
    section.db = info.m_strDB;
    section.user = info.m_strUser;
    section.password = info.m_strPassword;
    readRecord(element, section);
    info.m_strHost = section.ip;
    info.m_nPort = section.port;
    info.m_strDB = section.db;
    info.m_strUser = section.user;
    info.m_strPassword = section.password;
}

// Calls f for each child element named childName of the element named listName under parent.
template <class F>
void forEachChild(const TiXmlElement& parent, const char* listName, const char* childName, F f) {
    const TiXmlElement* list = parent.FirstChildElement(listName);
    if (list == nullptr) return;
    for (const TiXmlElement* e = list->FirstChildElement(childName); e != nullptr;
         e = e->NextSiblingElement(childName))
        f(*e);
}

}  // namespace

bool CServiceConfig::load(std::string path) {
    path = utils::stripQuotes(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strConfigPath = path;

    // Read here rather than by TinyXML's file loader, which crashes on a folder: anything but a
    // readable regular file is a file that cannot be read.
    std::string text;
    TiXmlDocument document;
    const bool read = utils::readWholeFile(path, text);
    if (read) document.Parse(text.c_str());
    if (!read || document.Error()) {
        utils::logStdFile(utils::LOG_ERROR, "ZADuviriv load config file error !");
        return false;
    }
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) {
        utils::logStdFile(utils::LOG_ERROR, "ZADuviriv load config error, root element is null !");
        return false;
    }
    try {
        readSections(*root);
    } catch (...) {
        utils::logStdFile(utils::LOG_ERROR, "ZADuviriv load config error (unknown) !");
        return false;
    }
    return true;
}

void CServiceConfig::readSections(const TiXmlElement& root) {
    if (const TiXmlElement* global = root.FirstChildElement("Global")) readGlobal(*global, m_globalConfig);
    if (const TiXmlElement* mysql = root.FirstChildElement("MySQL")) readMySQL(*mysql, m_mysqlConnInfo);

    const TiXmlElement* future = root.FirstChildElement("Future");
    if (future == nullptr) {
        m_future = FutureConfig();
        return;
    }
    if (const TiXmlElement* ftGlobal = future->FirstChildElement("FtGlobal")) {
        FtGlobalConfig section;
        section.trade_date = m_future.m_strTradeDate;
        readRecord(*ftGlobal, section);
        m_future.m_strTradeDate = section.trade_date;
    }

    m_future.m_mapPlatforms.clear();
    forEachChild(*future, "Platforms", "Platform", [this](const TiXmlElement& e) {
        PlatformConfig platform = readRecord<PlatformConfig>(e);
        int id = platform.id;
        m_future.m_mapPlatforms[id] = std::move(platform);  // a repeated id: the later one stays
    });

    m_future.m_vExchanges.clear();
    forEachChild(*future, "Exchanges", "Exchange", [this](const TiXmlElement& e) {
        m_future.m_vExchanges.push_back(readRecord<ExchangeDetail>(e));
    });

    m_future.m_vInstruments.clear();
    forEachChild(*future, "Instruments", "Instrument", [this](const TiXmlElement& e) {
        m_future.m_vInstruments.push_back(readRecord<InstrumentDetail>(e));
    });
}

std::string CServiceConfig::getLogConfigPath() const {
    return utils::getModuleDir() + "/" + "config" + "/" + m_globalConfig.logcfg;
}

FutureConfig CServiceConfig::getFutureConfig() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_future;
}

std::string CServiceConfig::getTradeDate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_future.m_strTradeDate;
}

std::vector<ExchangeDetail> CServiceConfig::getExchanges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_future.m_vExchanges;
}

std::vector<InstrumentDetail> CServiceConfig::getInstruments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_future.m_vInstruments;
}

void CServiceConfig::setTradeDate(const std::string& tradeDate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_future.m_strTradeDate = tradeDate;
}

void CServiceConfig::setExchanges(std::vector<ExchangeDetail> exchanges) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_future.m_vExchanges = std::move(exchanges);
}

void CServiceConfig::setInstruments(std::vector<InstrumentDetail> instruments) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_future.m_vInstruments = std::move(instruments);
}

}  // namespace zaduviriv
