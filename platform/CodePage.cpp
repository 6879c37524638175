#include "platform/CodePage.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>

namespace platform {

namespace {

// The byte name of wchar_t for iconv on this platform (UTF-32 in host order).
const char* const kWideCode = "WCHAR_T";

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : m_cd(::iconv_open(to, from)) {}
    ~IconvHandle() {
        if (ok()) ::iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

}  // namespace

bool convertCodePage(const char* toCode, const char* fromCode, std::string_view in, std::string& out,
                     std::optional<std::string_view> replacement) {
    out.clear();
    IconvHandle cd(toCode, fromCode);
    if (!cd.ok()) return false;
    // The unit to skip over a bad input character: a whole wchar_t for wide input, else one byte.
    const size_t unit = std::strcmp(fromCode, kWideCode) == 0 ? sizeof(wchar_t) : 1;
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char chunk[1024];
    while (srcLeft > 0) {
        char* dst = chunk;
        size_t dstLeft = sizeof(chunk);
        size_t rc = ::iconv(cd.get(), &src, &srcLeft, &dst, &dstLeft);
        out.append(chunk, sizeof(chunk) - dstLeft);
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (no mapping or bad bytes) or EINVAL (cut sequence at the end): replace one unit.
        if (!replacement) {
            out.clear();
            return false;
        }
        out.append(replacement->data(), replacement->size());
        size_t skip = srcLeft < unit ? srcLeft : unit;
        src += skip;
        srcLeft -= skip;
        ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char* dst = chunk;
    size_t dstLeft = sizeof(chunk);
    ::iconv(cd.get(), nullptr, nullptr, &dst, &dstLeft);
    out.append(chunk, sizeof(chunk) - dstLeft);
    return true;
}

std::string wideToNarrow(std::wstring_view in, const char* toCode, std::string_view replacement) {
    std::string out;
    std::string_view bytes(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t));
    if (!convertCodePage(toCode, kWideCode, bytes, out, replacement)) return std::string();
    return out;
}

std::wstring narrowToWide(std::string_view in, const char* fromCode) {
    static const wchar_t kReplacement = 0xFFFD;
    std::string out;
    std::string_view replacement(reinterpret_cast<const char*>(&kReplacement), sizeof(wchar_t));
    if (!convertCodePage(kWideCode, fromCode, in, out, replacement)) return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(out.data()), out.size() / sizeof(wchar_t));
}

}  // namespace platform
