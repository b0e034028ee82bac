#pragma once
#include <string>

namespace tolvane::base {

// A random version 4 UUID in its 36-character lower-case form.
std::string newUUID();

}  // namespace tolvane::base
