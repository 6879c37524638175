#include "utils/CodePage.h"

#include <optional>

#include "platform/CodePage.h"

namespace utils {

namespace {

// All of the text or nothing: no replacement characters.
int convertWhole(const char* toCode, const char* fromCode, std::string& text) {
    if (text.empty()) return 0;
    std::string out;
    if (!platform::convertCodePage(toCode, fromCode, text, out, std::nullopt)) return -1;
    text.swap(out);
    return 0;
}

}  // namespace

int gbkToUtf8(std::string& text) { return convertWhole("UTF-8", "GBK", text); }

int utf8ToGbk(std::string& text) { return convertWhole("GBK", "UTF-8", text); }

}  // namespace utils
