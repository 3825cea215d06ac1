#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/e2e/harness/client.hpp"

namespace e2e {

// The account routes' requests as raw text (to send on any connection, pipelined or not), and what
// a reply says, without judging it: for load where failures are expected.

// The requests of the two account routes, with the body's JSON written out.
std::string RegisterRequest(std::string_view name, std::string_view email,
                            std::string_view password);
std::string LoginRequest(std::string_view email, std::string_view password);

// The account id that the token cookie of a successful reply names; nothing without a cookie.
std::optional<std::uint64_t> TokenUserId(const Reply& reply);

// The text of an error envelope {"error":"..."}; nothing when the body is not one.
std::optional<std::string> ErrorText(const Reply& reply);

}  // namespace e2e
