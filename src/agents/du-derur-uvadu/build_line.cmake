# Writes the build line's source file from the revision file: the build time (RFC 1123 with a
# numeric zone, in UTC), the toolchain and platform, and the revision.
#   cmake -DREVISION_FILE=<file> -DCOMPILER=<text> -DOUT=<file> -P build_line.cmake
file(READ "${REVISION_FILE}" rev)
string(TIMESTAMP built "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(line "# Built ${built} with ${COMPILER} linux/amd64 (static) at ${rev}")
file(WRITE "${OUT}"
  "// Made by build_line.cmake when the source revision changes.\n"
  "#include \"agents/du-derur-uvadu/entry.h\"\n"
  "namespace bm::du_derur_uvadu {\n"
  "const char* const kBuildLine = \"${line}\";\n"
  "}  // namespace bm::du_derur_uvadu\n")
