#pragma once

#include <string_view>

namespace http {

// The Content-Type of a body whose handler set none, by the WHATWG MIME Sniffing rules for
// resources of unknown type, looking at the first 512 bytes. Always returns a valid type.
std::string_view DetectContentType(std::string_view body);

}  // namespace http
