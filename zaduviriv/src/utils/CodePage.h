// Public header of krframework.
// Strict GBK <-> UTF-8 conversion of database text (the database speaks UTF-8, the
// service GBK), over the platform layer's one iconv converter.
#pragma once

#include <string>

namespace utils {

// Converts the text in place. Returns 0 on success (an empty text is left as it is) and -1 when
// the text holds a byte sequence that is invalid or has no counterpart in the target; the text is
// then left unchanged. No replacement characters: a partly converted text is never produced.
int gbkToUtf8(std::string& text);
int utf8ToGbk(std::string& text);

}  // namespace utils
