#pragma once
// Standard Base64 (RFC 4648 standard alphabet, with padding), the form byte strings take in the
// link's JSON messages.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::hostwire {

std::string encodeBase64(std::string_view bytes);
// Refuses anything but canonical-length, padded standard Base64 (no white space, no URL alphabet).
base::Result<std::string> decodeBase64(std::string_view text);

}  // namespace tolvane::hostwire
