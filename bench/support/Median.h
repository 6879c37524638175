// The middle of a benchmark's figures over its rounds or windows: the upper middle of an even
// count, 0 for none.
#pragma once

#include <algorithm>
#include <vector>

namespace benchsupport {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace benchsupport
