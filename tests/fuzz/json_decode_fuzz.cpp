// Decodes arbitrary bodies into a request record and checks what must hold for every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internals/auth/bodies.hpp"
#include "internals/text/text.hpp"
#include "internals/utils/json_decode.hpp"
#include "internals/utils/json_encode.hpp"

namespace {

// Fields start as these texts, so a field the decoder did not touch is visible.
const auth::RegisterRequest kUntouched{"\x01name", "\x01email", "\x01password"};
constexpr char kReadError[] = "read failed";

struct Outcome {
  std::string error;  // empty on success
  auth::RegisterRequest record;
};

bool operator==(const auth::RegisterRequest& a, const auth::RegisterRequest& b) {
  return a.Name == b.Name && a.Email == b.Email && a.Password == b.Password;
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.error == b.error && a.record == b.record;
}

Outcome Decode(std::string_view body, const std::optional<std::string>& read_error) {
  Outcome out{"", kUntouched};
  if (auto result = utils::DecodeRecord(body, read_error, out.record); !result) {
    out.error = result.error().text;
  }
  return out;
}

bool Malformed(const std::string& error) {
  return error == "EOF" || error == "unexpected EOF" || error.starts_with("invalid character ");
}

bool WellFormedUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = ::text::Utf8Length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  Outcome first = Decode(body, std::nullopt);
  if (Malformed(first.error))
    Check(first.record == kUntouched, "a malformed body leaves the record");
  Check(Decode(body, std::nullopt) == first, "decoding twice gives the same result");

  Outcome failed_read = Decode(body, kReadError);
  Check(
      failed_read == first || (failed_read.error == kReadError && failed_read.record == kUntouched),
      "a read error after the body is its result or has no effect");

  // Whatever was decoded is written and read back unchanged.
  Outcome echoed = Decode(utils::EncodeRecord(first.record), std::nullopt);
  Check(echoed.error.empty() && echoed.record == first.record, "decoded texts survive encoding");

  // Any bytes encode to a string the decoder accepts; well-formed UTF-8 comes back as it was.
  Outcome text =
      Decode(utils::EncodeObject(std::map<std::string, std::string>{{"Name", std::string(body)}}),
             std::nullopt);
  Check(text.error.empty(), "encoded bytes decode");
  if (WellFormedUtf8(body)) Check(text.record.Name == body, "well-formed text survives encoding");
  return 0;
}
