// Internal to tests/: shared by the suites.
// Raw bytes of deeply nested documents, written level by level without a builder per level, so
// that bodies 100,000 deep cost no more than their size.
#pragma once

#include <cstdint>
#include <string>

namespace bsontest {

inline void appendI32(std::string& s, int32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
}

// {"0": {"0": ... {} ...}} with `depth` levels, the top document included; type 4 nests arrays.
inline std::string nestedDocument(int depth, char type = 3) {
    std::string s;
    s.reserve(static_cast<size_t>(depth) * 9);
    for (int level = depth; level > 1; --level) {
        appendI32(s, 5 + 8 * (level - 1));
        s.push_back(type);
        s.append("0", 2);  // the key with its terminator
    }
    appendI32(s, 5);
    s.append(static_cast<size_t>(depth), '\0');
    return s;
}

// A message whose "params" nest so that it has `depth` levels in all, after one leading element.
inline std::string nestedMessage(const std::string& leadingElement, int depth) {
    const std::string params = nestedDocument(depth - 1);
    std::string body;
    appendI32(body, static_cast<int32_t>(4 + leadingElement.size() + 8 + params.size() + 1));
    body += leadingElement;
    body.append("\x03" "params", 8);
    body += params;
    body.push_back('\0');
    return body;
}

// {"func": func, "params": {...}}
inline std::string nestedRequest(const std::string& func, int depth) {
    std::string leading("\x02" "func", 6);
    appendI32(leading, static_cast<int32_t>(func.size() + 1));
    leading.append(func.c_str(), func.size() + 1);
    return nestedMessage(leading, depth);
}

// {"status": 0, "params": {...}}
inline std::string nestedAnswer(int depth) {
    std::string leading("\x10" "status", 8);
    appendI32(leading, 0);
    return nestedMessage(leading, depth);
}

}  // namespace bsontest
