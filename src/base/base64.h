#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, the form byte strings take in JSON
// messages, and the unpadded URL- and file-name-safe form that access tokens take.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

std::string encodeBase64(std::string_view bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding.
std::string encodeBase64URL(std::string_view bytes);
// Refuses anything but canonical-length, padded standard Base64 (no white space, no URL alphabet).
Result<std::string> decodeBase64(std::string_view text);

}  // namespace tolvane::base
