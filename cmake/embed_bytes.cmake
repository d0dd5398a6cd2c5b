# Writes a C++ header that holds the bytes of INPUT as the array NAME (in
# namespace velnor), so the helper carries a compiled BPF object without
# needing any file of its own at run time.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
set(text "// Generated at build time from ${SOURCE_NAME}.\n#pragma once\n\n#include <cstdint>\n\nnamespace velnor {\nalignas(8) inline constexpr uint8_t ${NAME}[] = {\n  ${bytes}\n};\n}  // namespace velnor\n")
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
velnor_write_if_changed(${OUTPUT} "${text}")
