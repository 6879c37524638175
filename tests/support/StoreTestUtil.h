// Internal to tests/: shared by the suites.
// Shared by the store and task suites: the temporary folder, raw file bytes and GNU dbm-style
// datum helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempDir.h"
#include "store/Gdbm.h"
#include "store/PersistService.h"

namespace storetest {

using krtest::TempDir;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::int32_t le32(const std::string& bytes, std::size_t offset) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                                     (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24));
}

inline void putLe32(std::string& bytes, std::size_t offset, std::int32_t value) {
    const std::uint32_t u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

inline zaduviriv::store::datum d(const std::string& s) {
    return zaduviriv::store::makeDatum(s.data(), s.size());
}

// The value of a key as a string; nullopt-like flag through found.
inline std::string fetchString(zaduviriv::store::GDBM_FILE dbf, const std::string& key,
                               bool* found = nullptr) {
    zaduviriv::store::CDatumHolder v(zaduviriv::store::gdbm_fetch(dbf, d(key)));
    if (found != nullptr) *found = !v.isNone();
    return v.isNone() ? std::string() : std::string(v.data(), static_cast<std::size_t>(v.size()));
}

// The stores of a test process in a temporary application-data folder, opened by the process-wide
// persistence service before the first test (a global test environment).
class PersistEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
        zaduviriv::CPersistService::instance()->init();
    }

private:
    TempDir m_dir;
};

// A platform id no other test of the process uses, counting up from the suite's own first id: the
// product center's instrument list and the store keys of its clients are then the test's own.
inline int uniquePlatform(int first) {
    static std::atomic<int> next{first};
    return next++;
}

}  // namespace storetest
