# Writes the source tree's git revision ("unknown" outside a git checkout) to OUT, touching the
# file only when the revision changed, so that the build line is remade only then.
#   cmake -DSOURCE_DIR=<dir> -DOUT=<file> -P revision.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "unknown")
endif()
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL rev)
  file(WRITE "${OUT}" "${rev}")
endif()
