// Internal to mdquoter/: included by the quoter's own source files only.
// Log lines of the quoter: straight to a log4cxx logger, the level tested before the text is
// built. Texts go to log4cxx as they stand (GBK bytes included), without a code-page conversion.
#pragma once

#include <string>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

namespace mdquoter {

inline void writeLog(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& text,
                     const log4cxx::spi::LocationInfo& location) {
    logger->forcedLogLS(level, text, location);
}

}  // namespace mdquoter

// text is an expression evaluated only when the logger writes the level.
#define MDQ_LOG(logger, level, text)                                                     \
    do {                                                                                 \
        const log4cxx::LoggerPtr& mdqLogger_ = (logger);                                 \
        if (mdqLogger_ && mdqLogger_->isEnabledFor(level))                               \
            ::mdquoter::writeLog(mdqLogger_, level, (text), LOG4CXX_LOCATION);                    \
    } while (0)

#define MDQ_DEBUG(logger, text) MDQ_LOG(logger, ::log4cxx::Level::getDebug(), text)
#define MDQ_INFO(logger, text) MDQ_LOG(logger, ::log4cxx::Level::getInfo(), text)
#define MDQ_WARN(logger, text) MDQ_LOG(logger, ::log4cxx::Level::getWarn(), text)
#define MDQ_ERROR(logger, text) MDQ_LOG(logger, ::log4cxx::Level::getError(), text)
