/*
 * Guesses a media type from the first bytes of a body through a fixed series of tests, where the
 * first hit wins. HTML tags come first, then one signature table, the MP4 and embedded-font
 * checks, a second table, and last a scan for control bytes that decides between binary and plain
 * text. The tests share no state and read two views of the same bytes, one without its leading
 * whitespace.
 */
#include "internals/http/sniff.hpp"

#include <algorithm>
#include <array>

namespace http {
namespace {

constexpr size_t kSniffLength = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that mark a resource as binary rather than text.
bool IsBinaryByte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1b) are left out because text may hold them. Bytes from 0x80 up are
  // not binary either, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// A byte pattern under a mask: data[i] & mask[i] must equal pattern[i].
struct MaskedSignature {
  std::string_view pattern;
  // Empty means that whole bytes are compared; otherwise it must be as long as the pattern, since
  // Matches indexes both alike.
  std::string_view mask;
  bool skip_whitespace;
  std::string_view type;
};

bool Matches(const MaskedSignature& signature, std::string_view data, std::string_view trimmed) {
  if (signature.skip_whitespace) data = trimmed;
  if (data.size() < signature.pattern.size()) return false;
  for (size_t i = 0; i < signature.pattern.size(); ++i) {
    unsigned char mask =
        signature.mask.empty() ? 0xff : static_cast<unsigned char>(signature.mask[i]);
    // Where the mask is 0x00 the pattern must hold 0x00 too: for WebP, bytes 4 to 7 of the data
    // become 0 and compare equal whatever they were.
    if ((static_cast<unsigned char>(data[i]) & mask) !=
        static_cast<unsigned char>(signature.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag (`data` without leading whitespace): case-insensitive, followed by a blank or ">".
bool MatchesHtmlTag(std::string_view tag, std::string_view data) {
  // The extra byte is the terminator, so a body that ends right after the tag name does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Characters of the tag that are not
    // letters, such as '<' and '1', must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xdf;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  // The terminator keeps "<A" from matching "<abbr>", so the order of kHtmlTags does not matter.
  return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

// Looks for a brand starting with "mp4" in a leading ftyp box. With a box size of 20, brands are
// read at offsets 8 and 16, so "isom" followed later by "mp42" gives true.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t box_size =
      (size_t{byte(0)} << 24) | (size_t{byte(1)} << 16) | (size_t{byte(2)} << 8) | byte(3);
  // The box must lie wholly within the data, which also keeps the loop's reads in range. As the
  // caller passes at most 512 bytes, a longer box is rejected; a size of 0 passes here but leaves
  // the loop nothing to read.
  if (data.size() < box_size || box_size % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (size_t i = 8; i + 3 <= box_size; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// Some patterns contain zero bytes, hence the sv literals: a view made from a plain char pointer
// would end at the first zero.
constexpr std::array kSignatures = {
    MaskedSignature{"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"sv},
    MaskedSignature{"%PDF-"sv, ""sv, false, "application/pdf"sv},
    MaskedSignature{"%!PS-Adobe-"sv, ""sv, false, "application/postscript"sv},
    MaskedSignature{"\xfe\xff\x00\x00"sv, "\xff\xff\x00\x00"sv, false,
                    "text/plain; charset=utf-16be"sv},
    MaskedSignature{"\xff\xfe\x00\x00"sv, "\xff\xff\x00\x00"sv, false,
                    "text/plain; charset=utf-16le"sv},
    MaskedSignature{"\xef\xbb\xbf\x00"sv, "\xff\xff\xff\x00"sv, false,
                    "text/plain; charset=utf-8"sv},
    MaskedSignature{"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"sv},
    MaskedSignature{"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"sv},
    MaskedSignature{"BM"sv, ""sv, false, "image/bmp"sv},
    MaskedSignature{"GIF87a"sv, ""sv, false, "image/gif"sv},
    MaskedSignature{"GIF89a"sv, ""sv, false, "image/gif"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
                    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, false,
                    "image/webp"sv},
    MaskedSignature{"\x89PNG\x0d\x0a\x1a\x0a"sv, ""sv, false, "image/png"sv},
    MaskedSignature{"\xff\xd8\xff"sv, ""sv, false, "image/jpeg"sv},
    MaskedSignature{"FORM\x00\x00\x00\x00AIFF"sv,
                    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, false, "audio/aiff"sv},
    MaskedSignature{"ID3"sv, ""sv, false, "audio/mpeg"sv},
    MaskedSignature{"OggS\x00"sv, ""sv, false, "application/ogg"sv},
    MaskedSignature{"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00AVI "sv,
                    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, false, "video/avi"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00WAVE"sv,
                    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, false, "audio/wave"sv},
};

// Tried only after IsMp4 and IsEmbeddedOpenType have failed, so "LP" at offset 34 wins over a
// match in this table.
constexpr std::array kLateSignatures = {
    MaskedSignature{"\x1a\x45\xdf\xa3"sv, ""sv, false, "video/webm"sv},
    MaskedSignature{"OTTO"sv, ""sv, false, "font/otf"sv},
    MaskedSignature{"ttcf"sv, ""sv, false, "font/collection"sv},
    MaskedSignature{"wOFF"sv, ""sv, false, "font/woff"sv},
    MaskedSignature{"wOF2"sv, ""sv, false, "font/woff2"sv},
    MaskedSignature{"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"sv},
    MaskedSignature{"\x1f\x8b\x08"sv, ""sv, false, "application/x-gzip"sv},
    MaskedSignature{"PK\x03\x04"sv, ""sv, false, "application/zip"sv},
    MaskedSignature{"Rar!\x1a\x07\x00"sv, ""sv, false, "application/x-rar-compressed"sv},
    MaskedSignature{"Rar!\x1a\x07\x01\x00"sv, ""sv, false, "application/x-rar-compressed"sv},
    MaskedSignature{"\x00\x61\x73\x6d"sv, ""sv, false, "application/wasm"sv},
};

bool IsEmbeddedOpenType(std::string_view data) {
  // The size is checked first because substr throws when its offset lies past the end.
  return data.size() >= 36 && data.substr(34, 2) == "LP";
}

}  // namespace

// The result points at string literals, so it stays valid after `body` is gone.
std::string_view DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min(body.size(), kSniffLength));
  // Trimmed after the cut, so 512 leading blanks leave it empty and neither a tag nor "<?xml" can
  // match.
  std::string_view trimmed = SkipWhitespace(data);
  if (trimmed.starts_with('<')) {
    for (std::string_view tag : kHtmlTags) {
      if (MatchesHtmlTag(tag, trimmed)) return "text/html; charset=utf-8";
    }
  }
  for (const auto& signature : kSignatures) {
    if (Matches(signature, data, trimmed)) return signature.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsEmbeddedOpenType(data)) return "application/vnd.ms-fontobject";
  for (const auto& signature : kLateSignatures) {
    if (Matches(signature, data, trimmed)) return signature.type;
  }
  // An empty body has no binary byte and comes out as plain text.
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace http
