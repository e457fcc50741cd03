# tavrin_include_root(TARGET FOLDER...): gives a library target an include root of its own in the
# build tree, holding one link per folder of the target under the name its includes spell
# ("store/x.hpp" for src/store, "engines/proxy/x.hpp" for engines/proxy), and exports it PUBLIC.
# No target gets the project or src/ as an include folder, so a target sees the headers of its
# own folders and of what it links, and an include that reaches upwards fails to build.
function(tavrin_include_root target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "tavrin_include_root(${target}): ${folder} is not a folder of the project")
    endif()
    string(REGEX REPLACE "^src/" "" spelling ${folder})
    cmake_path(GET spelling PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${spelling} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
