# Writes the helper's build digest: SHA-256 over the helper's listed sources
# (SOURCES names a file of paths relative to SOURCE_DIR, one a line) in name
# order.
file(STRINGS ${SOURCES} sources)
list(SORT sources)
set(all "")
foreach(f IN LISTS sources)
  file(SHA256 ${SOURCE_DIR}/${f} h)
  string(APPEND all "${f}:${h}\n")
endforeach()
string(SHA256 digest "${all}")
set(text "// Generated at build time.\n#include \"apptraffic/base/build_info.h\"\n\nnamespace velnor {\n[[gnu::used]] extern const char kBuildRecord[] = \"VELNOR_APP_TRAFFIC_BUILD=2:${digest};\";\n}\n")
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
velnor_write_if_changed(${OUTPUT} "${text}")
