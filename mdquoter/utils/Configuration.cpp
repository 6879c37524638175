/*
 * Reads INI text into a map of sections, each a map of keys to values, and answers look-ups from
 * it. load picks the path, reads the file whole and hands the text to parse, which rebuilds the
 * map; getString looks a value up, and getInt checks and converts what getString returns. Names
 * are folded and trimmed both when stored and when looked up, so the two sides match.
 */
#include "mdquoter/utils/Configuration.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "utils/StringUtils.h"

namespace utils {

namespace {

// The cast keeps bytes above 127 from reaching isspace as negative values, for which it is
// undefined.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

Configuration::Configuration(const std::string& path, bool caseFold)
    : m_path(stripQuotes(path)), m_caseFold(caseFold) {}

Configuration::~Configuration() = default;

std::string Configuration::fold(std::string name) const {
    if (m_caseFold)
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string Configuration::path() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_path;
}

bool Configuration::load(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!path.empty()) m_path = stripQuotes(path);
    std::string text;
    if (!readWholeFile(m_path, text)) {
        m_sections.clear();
        return false;
    }
    // parse locks again on this thread, which the recursive mutex allows.
    return parse(text);
}

bool Configuration::parse(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_sections.clear();
    // Inserting into a std::map leaves its nodes in place, so this pointer stays valid as sections
    // are added.
    std::map<std::string, std::string>* current = &m_sections[std::string()];
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        pos = text.find_first_not_of("\r\n", end);
        if (pos == std::string::npos) pos = text.size();

        // Cuts at the first '#' even inside a value: "a=1 # x" gives "1", and no value can hold a
        // '#'.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line = trim(line.substr(0, hash));
        if (line.size() < 2) continue;
        if (line.front() == '[' && line.back() == ']') {
            current = &m_sections[fold(trim(line.substr(1, line.size() - 2)))];
            current->clear();
            continue;
        }
        const size_t eq = line.find('=');
        // The first '=' splits the line, so "a=b=c" stores "b=c" under "a"; a repeated key keeps
        // the last value.
        if (eq == std::string::npos || eq == 0) continue;
        (*current)[fold(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
    }
    return true;
}

std::string Configuration::getString(const std::string& section, const std::string& key) const {
    const std::string s = trim(fold(section));
    const std::string k = trim(fold(key));
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto sit = m_sections.find(s);
    if (sit == m_sections.end()) return std::string();
    auto kit = sit->second.find(k);
    return kit == sit->second.end() ? std::string() : kit->second;
}

int Configuration::getInt(const std::string& section, const std::string& key, int defaultValue) const {
    const std::string value = getString(section, key);
    size_t digits = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
    // Also catches a lone sign: for "-" both digits and the size are 1.
    if (digits == value.size()) return defaultValue;
    for (size_t i = digits; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return defaultValue;
    errno = 0;
    const long long n = std::strtoll(value.c_str(), nullptr, 10);
    // long long is wider than int, so "2147483648" converts and is then refused here; ERANGE marks
    // what exceeds even long long.
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return defaultValue;
    return static_cast<int>(n);
}

bool readWholeFile(const std::string& path, std::string& text) {
    // Only a regular file has a length to read; a folder or a pipe would make one up.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) return false;
    in.seekg(0, std::ios::beg);
    std::string buffer(static_cast<size_t>(length), '\0');
    if (length > 0 && !in.read(&buffer[0], length)) return false;
    // Only a complete read reaches the caller; each failure above leaves text as it was.
    text.swap(buffer);
    return true;
}

}  // namespace utils
