// Public header of krframework.
// Stands in for WideCharToMultiByte / MultiByteToWideChar: code-page conversions through
// iconv, the only code that calls it.
// The process's narrow ("ANSI") code page is GBK, as on the Chinese Windows systems it ran on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The narrow code page of the process's own texts.
constexpr const char* kAnsiCodePage = "GBK";

// Converts bytes between two iconv encodings. A character the target lacks, or an invalid or cut
// input sequence, is written as `replacement` (skipped when it is empty) and the conversion goes
// on; without a replacement (std::nullopt) the conversion is all or nothing and fails there.
// Returns false (out empty) on such a failure or when iconv does not know an encoding.
bool convertCodePage(const char* toCode, const char* fromCode, std::string_view in, std::string& out,
                     std::optional<std::string_view> replacement);

// Wide text to the narrow code page; characters it lacks become `replacement`.
std::string wideToNarrow(std::wstring_view in, const char* toCode = kAnsiCodePage,
                         std::string_view replacement = "?");
// Narrow text in `fromCode` to wide; invalid sequences become U+FFFD.
std::wstring narrowToWide(std::string_view in, const char* fromCode = kAnsiCodePage);

}  // namespace platform
