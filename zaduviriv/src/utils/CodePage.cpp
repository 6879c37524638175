#include "utils/CodePage.h"

#include <iconv.h>

namespace utils {

namespace {

// Converts all of `text` in one iconv call into a buffer of `maxGrowth` bytes per input byte.
int convertWhole(const char* toCode, const char* fromCode, size_t maxGrowth, std::string& text) {
    if (text.empty()) return 0;
    iconv_t cd = ::iconv_open(toCode, fromCode);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    std::string out(text.size() * maxGrowth, '\0');
    char* src = text.data();
    size_t srcLeft = text.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Also a cut multi-byte sequence at the end (EINVAL) leaves input behind: that is a failure.
    bool ok = rc != static_cast<size_t>(-1) && srcLeft == 0;
    ::iconv_close(cd);
    if (!ok) return -1;
    out.resize(out.size() - dstLeft);
    text.swap(out);
    return 0;
}

}  // namespace

// GBK 0x80 is the euro sign, three bytes in UTF-8, so one input byte may need three output bytes.
int gbkToUtf8(std::string& text) { return convertWhole("UTF-8", "GBK", 3, text); }

// A UTF-8 character never gets longer in GBK (characters outside GBK fail).
int utf8ToGbk(std::string& text) { return convertWhole("GBK", "UTF-8", 1, text); }

}  // namespace utils
