// Internal to tests/: shared by the suites.
// Shared by the suites: the log capture, a temporary log4cxx configuration in which every channel
// writes to its own file in a temporary folder with a pattern that shows the level (and, for the
// debug file, the location). It is set up before the first test of a suite that calls folder()
// or uses Tail (the support library is static: an unused capture is not linked).
#pragma once

#include <string>

namespace logtest {

// The temporary folder of this test process (set up once, before the first test).
const std::string& folder();

// Reads what a log file gained since the last call (or since the start).
class Tail {
public:
    explicit Tail(const std::string& fileName);
    std::string next();

private:
    std::string m_path;
    size_t m_offset = 0;
};

}  // namespace logtest
