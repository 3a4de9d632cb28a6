// The strict JSON reader against nlohmann's lenient one: it takes exactly the documents that are
// well-formed UTF-8 without a byte-order mark or a NUL byte (where nlohmann stops reading), name
// no key twice in any object and nest no deeper than the bound, reads them to the same value, and reads its own value written out back
// unchanged.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.hpp"
#include "text/strict_json.hpp"

using orvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document = orvane::fuzz::as_text(data, size);
  const auto strict = orvane::text::parse_strict_json(document);
  const auto plain = orvane::fuzz::plain_read(document);

  if (!strict) {
    const bool acceptable = plain.value && !document.starts_with(orvane::fuzz::kByteOrderMark) &&
                            orvane::fuzz::well_formed_utf8(document) && plain.keys == plain.members &&
                            plain.depth <= orvane::text::kMaxJsonDepth &&
                            document.find('\0') == std::string_view::npos;
    check(!acceptable, "a plain JSON document without duplicate keys, within the depth bound, was refused");
    return 0;
  }
  check(!document.starts_with(orvane::fuzz::kByteOrderMark), "a document with a byte-order mark was taken");
  check(orvane::fuzz::well_formed_utf8(document), "a document that is not UTF-8 was taken");
  check(plain.value.has_value(), "a document nlohmann refuses was taken");
  check(plain.keys == plain.members, "a document with a duplicate key was taken");
  check(plain.depth <= orvane::text::kMaxJsonDepth, "a document nested beyond the bound was taken");
  check(document.find('\0') == std::string_view::npos, "a document with a NUL byte was taken");

  if (plain.depth > orvane::fuzz::kRecursiveCheckDepth) return 0;
  check(*strict == *plain.value, "the strict value differs from the plain one");
  const auto again = orvane::text::parse_strict_json(strict->dump());
  check(again && *again == *strict, "the value written out does not read back the same");
  return 0;
}
