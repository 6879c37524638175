/*
 * Scans the text once from left to right with one index shared by the nested loops; the quote
 * state starts afresh for each argument.
 */
#include "platform/CommandLine.h"

namespace platform {

std::vector<std::string> splitCommandLine(std::string_view text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < n && blank(text[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(text[i]))) {
            if (text[i] == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') ++slashes, ++i;
                if (i < n && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    // Three backslashes and a quote give one backslash and a literal quote. That
                    // quote is consumed here, so it does not toggle grouping.
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the quote to group below.
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (text[i] == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    // The toggle adds no text and does not end the argument: a"b c"d becomes the
                    // single argument ab cd. An unclosed quote groups to the end of the text.
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += text[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace platform
