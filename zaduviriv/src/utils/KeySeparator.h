// Public header of krframework.
// The separator of the service's composite keys, here so that the records and the store
// both name it without one depending on the other.
#pragma once

#include <string>

namespace utils {

// Joins the parts of the service's composite keys (user, account, record and store keys).
inline const std::string kKeySeparator = "____";

}  // namespace utils
