# rez_module(name DIRS dir... [EXCLUDE file...] DEPS target...)
# Builds the .cpp files of the given folders into one static library that links DEPS.
#
# A module's headers are visible only to the module itself and to the targets that link it:
# each module gets its own include root under the build folder, holding a link to its folder
# (src/log appears as <root>/log), and publishes that root instead of src/. An include of a
# layer the module does not link is then not found, so a wrong include fails the build.
function(rez_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(ex IN LISTS ARG_EXCLUDE)
      list(FILTER found EXCLUDE REGEX "/${ex}$")
    endforeach()
    list(APPEND sources ${found})
  endforeach()

  set(root ${CMAKE_BINARY_DIR}/include/${name})
  set(linked "")
  foreach(dir IN LISTS ARG_DIRS)
    # A folder inside one already linked (the platform's posix/ part) comes with it.
    set(nested FALSE)
    foreach(done IN LISTS linked)
      if(dir MATCHES "^${done}/")
        set(nested TRUE)
      endif()
    endforeach()
    if(nested)
      continue()
    endif()
    string(REGEX REPLACE "^src/" "" relative ${dir})
    get_filename_component(parent ${root}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${relative})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${relative} SYMBOLIC)
    endif()
    list(APPEND linked ${dir})
  endforeach()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
