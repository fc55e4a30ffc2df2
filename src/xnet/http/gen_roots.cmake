# Writes the compiled-in root certificates: every certificate file of Debian's ca-certificates
# package (not the machine's own bundle, which also holds local CAs), in name order.
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
set(body "")
foreach(c IN LISTS certs)
  file(READ "${c}" pem)
  string(APPEND body "${pem}")
  if(NOT pem MATCHES "\n$")
    string(APPEND body "\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from ${CERT_DIR}; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n"
  "namespace bm::xnet {\n"
  "std::string_view embeddedRootsPem() {\n  static constexpr std::string_view pem = R\"PEM(${body})PEM\";\n  return pem;\n}\n"
  "size_t embeddedRootsFileCount() { return ${count}; }\n"
  "}  // namespace bm::xnet\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
