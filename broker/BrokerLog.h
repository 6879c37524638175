// Public header of broker_interface.
// Log lines of the broker host and its modules go to the logger "broker" through the framework's
// log center; the level is tested before the text is built.
#pragma once

#include <string>

#include <boost/format.hpp>

#include "utils/LogCenter.h"

namespace broker {

inline bool brokerLogOn(int level) { return utils::CLogCenter::instance()->isEnabledFor("broker", level); }
inline void brokerLog(int level, const std::string& text) { utils::CLogCenter::instance()->doLog("broker", level, text); }

}  // namespace broker

// text is an expression evaluated only when the logger writes the level.
#define BROKER_LOG(level, text)                                       \
    do {                                                              \
        if (::broker::brokerLogOn(level)) ::broker::brokerLog(level, (text)); \
    } while (0)
#define BROKER_INFO(text) BROKER_LOG(::utils::LOG_INFO, text)
#define BROKER_WARN(text) BROKER_LOG(::utils::LOG_WARN, text)
#define BROKER_ERROR(text) BROKER_LOG(::utils::LOG_ERROR, text)
