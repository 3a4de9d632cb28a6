# Writes OUTPUT, a C++ source holding every CA_DIR/*.crt file, in name order, as one PEM bundle.
file(GLOB certificates ${CA_DIR}/*.crt)
list(SORT certificates)
set(bytes "")
set(count 0)
foreach(certificate IN LISTS certificates)
  file(READ ${certificate} hex HEX)
  string(APPEND bytes "${hex}0a")  # a line break between files, in case one lacks its own
  math(EXPR count "${count} + 1")
endforeach()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${CA_DIR} (${count} certificates) by embed_ca_bundle.cmake; do not edit.
#include <cstddef>
#include <string_view>

namespace orvane::api::http {
namespace {
constexpr char bundle[] = {
  ${bytes}
};
}  // namespace

std::string_view ca_bundle() { return {bundle, sizeof bundle}; }

}  // namespace orvane::api::http
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
