// Public header of krframework.
// Address and quoting helpers.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

// Splits "host:port" at the first ':'. No colon, or a colon first, gives "0.0.0.0" and 0; the port
// is the decimal number after the colon kept in its low 16 bits.
void splitHostPort(const std::string& address, std::string& host, std::uint16_t& port);
// A backslash before every double quote; nothing else is escaped.
std::string escapeQuotes(const std::string& text);
// Drops one leading and then one trailing double quote.
std::string stripQuotes(const std::string& text);

}  // namespace utils
