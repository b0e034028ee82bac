#pragma once
// The built web client, embedded into the program at build time.
#include <memory>

#include "api/webroot.h"

namespace tolvane::webdist {

// Every file of the client's build output, addressed as "index.html", "assets/...".
std::shared_ptr<const api::WebRoot> root();

}  // namespace tolvane::webdist
