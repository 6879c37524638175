// Public header of krframework.
// The INI reader of the quoter and the broker host: sections of key=value lines, '#' comments,
// optional case folding of section and key names. Every operation holds the reader's recursive
// mutex, so modules may read keys from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace utils {

class Configuration {
public:
    // The path keeps its bytes, less one leading and one trailing double quote. With caseFold set,
    // section and key names match in any case (values are never folded).
    explicit Configuration(const std::string& path = std::string(), bool caseFold = false);
    virtual ~Configuration();

    // A non-empty path replaces the stored one; then the file is read and parsed. A file that
    // cannot be read removes every section and gives false.
    bool load(const std::string& path = std::string());
    // Replaces every section by those of the text; keys before the first header belong to the
    // section with the empty name. A repeated header starts its section again, empty.
    bool parse(const std::string& text);

    // The value as stored (trimmed), or "" when the section or the key is absent.
    std::string getString(const std::string& section, const std::string& key) const;
    // The whole value as a 32-bit decimal integer (optional sign, digits only); the default when
    // absent, empty, not such a number or out of range.
    int getInt(const std::string& section, const std::string& key, int defaultValue) const;

    std::string path() const;

private:
    std::string fold(std::string name) const;

    std::string m_path;
    bool m_caseFold;
    std::map<std::string, std::map<std::string, std::string>> m_sections;
    mutable std::recursive_mutex m_lock;
};

// Reads the file whole, in binary. False when it cannot be opened or is not a regular file whose
// length can be read (a folder, a pipe).
bool readWholeFile(const std::string& path, std::string& text);

}  // namespace utils
