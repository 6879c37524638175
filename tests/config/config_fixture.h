// Helpers of the configuration tests: configurations of their own loaded from temporary files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ServiceConfig.h"

namespace configtest {

// A configuration object of the test's own (the service's one is a singleton).
class TestConfig : public zaduviriv::CServiceConfig {
public:
    TestConfig() = default;
};

// A temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string base = (std::filesystem::temp_directory_path() / "kr-config-XXXXXX").string();
        if (::mkdtemp(&base[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        m_path = base;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

    // Writes text to the named file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string file = m_path + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string m_path;
};

// The XML of a configuration whose root holds the given elements.
inline std::string xmlWith(const std::string& body) { return "<?xml version=\"1.0\"?>\n<Root>\n" + body + "</Root>\n"; }

}  // namespace configtest
