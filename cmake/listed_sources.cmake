# velnor_refuse_unlisted(<dir> <name>...): refuses to configure when a .cpp
# file in <dir> (relative to the calling CMakeLists.txt's folder) is not
# among the names given (without ending): a file in no list would silently
# never be built.
function(velnor_refuse_unlisted dir)
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(file IN LISTS present)
    get_filename_component(name ${file} NAME_WE)
    if(NOT name IN_LIST ARGN)
      message(FATAL_ERROR "${folder}/${dir}/${file} is in no list of ${folder}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()
