// Public header of krframework.
// Renames the file of a log4cxx file appender, so that several instances of one program started
// from one folder write to files of their own. Loggers and appenders are named, so no log4cxx
// type appears here.
#pragma once

#include <string>

namespace utils {

// The file name of the logger's appender of that name when it is a file appender; "" otherwise.
// Only appenders attached to the logger itself count, not those it inherits.
std::string getAppenderFile(const std::string& loggerName, const std::string& appenderName);
// Sets the file of that appender and opens it; nothing when it is missing or not a file appender.
void setAppenderFile(const std::string& loggerName, const std::string& appenderName, const std::string& fileName);
// Inserts "_" + suffix before the last "." of the appender's whole file name (also when that dot
// lies in a folder name), or appends it when there is no dot.
void addLogFileSuffix(const std::string& suffix, const std::string& appenderName, const std::string& loggerName);

}  // namespace utils
