# velnor_write_if_changed(PATH TEXT): writes TEXT to PATH unless PATH holds
# it already, so that what depends on a generated file only rebuilds when
# its contents change.
function(velnor_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
