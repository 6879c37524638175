// Internal to tests/core/: included by its own suites only.
// Helpers of the configuration tests: configurations of their own loaded from temporary files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "core/ServiceConfig.h"

namespace configtest {

// A configuration object of the test's own (the service's one is a singleton).
class TestConfig : public zaduviriv::CServiceConfig {
public:
    TestConfig() = default;
};

using krtest::TempDir;

// The XML of a configuration whose root holds the given elements.
inline std::string xmlWith(const std::string& body) { return "<?xml version=\"1.0\"?>\n<Root>\n" + body + "</Root>\n"; }

}  // namespace configtest
