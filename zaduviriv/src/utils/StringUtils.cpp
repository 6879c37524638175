/*
 * Splits addresses and adds or removes double quotes, byte by byte.
 */
#include "utils/StringUtils.h"

#include <cstdlib>

namespace utils {

void splitHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
    size_t colon = address.find(':');
    if (colon == std::string::npos || colon == 0) {
        host = "0.0.0.0";
        port = 0;
        return;
    }
    host = address.substr(0, colon);
    // Reads the leading decimal digits like atoi, but an overlong number cannot overflow.
    long long value = std::strtoll(address.c_str() + colon + 1, nullptr, 10);
    // Port 70000 wraps to 4464 (70000 - 65536); no digits after the colon give 0.
    port = static_cast<std::uint16_t>(static_cast<unsigned long long>(value) & 0xFFFFu);
}

std::string escapeQuotes(const std::string& text) {
    std::string out;
    // Room for eight added backslashes before the buffer may have to grow.
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string stripQuotes(const std::string& text) {
    std::string out = text;
    if (out.empty()) return out;
    if (out.front() == '"') out.erase(0, 1);
    // Checked again because a text of one quote is empty by now, and back() needs a character.
    if (!out.empty() && out.back() == '"') out.pop_back();
    return out;
}

}  // namespace utils
