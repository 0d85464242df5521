# Modules: every folder of src/ is one static library that names the modules
# it builds on. A module's include tree (links to header files) holds the
# headers of those modules and of theirs, since a declared module's header
# may include its own dependencies; including a header of any other module
# fails to compile. A module's own files may include only its own headers and
# those of the modules it names: reaching a module it only gets through
# another is a configuration error, so every dependency is written down where
# it is used. That is how the layers stay layers: core knows no database, db
# and http know no alerts, subsystems never reach into the App. Test programs
# and programs follow the same rule for the modules in their DEPS.
#
#   ravenly_module(<name> DIR <folder under src> SOURCES a.cpp b.cpp
#                  [DEPS <module> ...] [LIBS <imported targets> ...])
#   ravenly_program(<name> SOURCES main.cpp [DEPS <module> ...] [LIBS ...])
#   ravenly_test(<name> SOURCES a_test.cpp [DEPS <module> ...] [LIBS ...] [LABELS ...])
#
# Every .cpp file of a module's folder must be listed: a file that is present
# but not built is a configuration error, never silently dropped.

set(RAVENLY_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

# All modules `name` builds on, itself excluded, each once.
function(_ravenly_closure out)
  set(result "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue m)
    if(m IN_LIST result)
      continue()
    endif()
    if(NOT TARGET ravenly_${m})
      message(FATAL_ERROR "unknown module '${m}' (modules are defined before their users)")
    endif()
    list(APPEND result ${m})
    get_target_property(deps ravenly_${m} RAVENLY_DEPS)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Builds the include tree `root` holding the headers of `modules`, each under
# its folder path ("db/pool.h", "app/identity/auth.h").
function(_ravenly_include_tree root)
  file(REMOVE_RECURSE ${root})
  foreach(m ${ARGN})
    get_target_property(dir ravenly_${m} RAVENLY_DIR)
    get_target_property(base ravenly_${m} RAVENLY_BASE)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${base}/${dir} ${base}/${dir}/*.h)
    file(MAKE_DIRECTORY ${root}/${dir})
    foreach(h ${headers})
      file(CREATE_LINK ${base}/${dir}/${h} ${root}/${dir}/${h} SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# Each project header that `files` include (#include "dir/name.h") must be
# of a module in `allowed` (folder paths): others are not declared by `who`.
function(_ravenly_check_includes who allowed)
  get_property(known GLOBAL PROPERTY RAVENLY_MODULE_DIRS)
  foreach(f ${ARGN})
    file(STRINGS ${f} lines REGEX "^#include \"[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      get_filename_component(dir ${header} DIRECTORY)
      if(dir IN_LIST known AND NOT dir IN_LIST allowed)
        message(SEND_ERROR "${f} includes ${header}, but ${who} does not name the module of "
                            "${dir}/ among its DEPS")
      endif()
    endforeach()
  endforeach()
endfunction()

# The folder paths of the modules `who` may include from: its own and its
# declared modules'.
function(_ravenly_allowed_dirs out)
  set(result "")
  foreach(m ${ARGN})
    if(NOT TARGET ravenly_${m})
      message(FATAL_ERROR "unknown module '${m}' (modules are defined before their users)")
    endif()
    get_target_property(d ravenly_${m} RAVENLY_DIR)
    list(APPEND result ${d})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_ravenly_check_listed dir)
  file(GLOB present CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cpp)
  foreach(f ${present})
    if(NOT f IN_LIST ARGN)
      message(FATAL_ERROR "${dir}/${f} is not listed in its folder's CMakeLists.txt")
    endif()
  endforeach()
endfunction()

function(ravenly_module name)
  cmake_parse_arguments(M "" "DIR;BASE" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT M_BASE)
    set(M_BASE ${CMAKE_SOURCE_DIR}/src)
  endif()
  _ravenly_check_listed(${CMAKE_CURRENT_SOURCE_DIR} ${M_SOURCES})
  if(M_SOURCES)
    add_library(ravenly_${name} STATIC ${M_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(ravenly_${name} INTERFACE)  # headers only
    set(scope INTERFACE)
  endif()
  set_target_properties(ravenly_${name} PROPERTIES
    RAVENLY_DIR "${M_DIR}" RAVENLY_BASE "${M_BASE}" RAVENLY_DEPS "${M_DEPS}")
  set_property(GLOBAL APPEND PROPERTY RAVENLY_MODULE_DIRS ${M_DIR})
  _ravenly_allowed_dirs(allowed ${name} ${M_DEPS})
  file(GLOB own_headers CONFIGURE_DEPENDS ${M_BASE}/${M_DIR}/*.h)
  list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE own_sources)
  _ravenly_check_includes("module ${name}" "${allowed}" ${own_sources} ${own_headers})
  foreach(d ${M_DEPS})
    target_link_libraries(ravenly_${name} ${scope} ravenly_${d})
  endforeach()
  if(M_LIBS)
    target_link_libraries(ravenly_${name} ${scope} ${M_LIBS})
  endif()
  if(M_SOURCES)
    _ravenly_closure(closure ${M_DEPS})
    _ravenly_include_tree(${RAVENLY_INCLUDE_ROOT}/${name} ${name} ${closure})
    target_include_directories(ravenly_${name} PRIVATE ${RAVENLY_INCLUDE_ROOT}/${name})
  endif()
endfunction()

# Gives an executable the include tree and libraries of the modules in DEPS.
function(_ravenly_wire target)
  cmake_parse_arguments(W "" "" "DEPS;SOURCES;LIBS" ${ARGN})
  _ravenly_allowed_dirs(allowed ${W_DEPS})
  set(sources "")
  foreach(f ${W_SOURCES})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${f})
  endforeach()
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  _ravenly_check_includes(${target} "${allowed}" ${sources} ${headers})
  _ravenly_closure(closure ${W_DEPS})
  _ravenly_include_tree(${RAVENLY_INCLUDE_ROOT}/${target} ${closure})
  target_include_directories(${target} PRIVATE ${RAVENLY_INCLUDE_ROOT}/${target})
  foreach(d ${W_DEPS})
    target_link_libraries(${target} PRIVATE ravenly_${d})
  endforeach()
  target_link_libraries(${target} PRIVATE ${W_LIBS})
endfunction()

function(ravenly_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  _ravenly_wire(${name} DEPS ${P_DEPS} SOURCES ${P_SOURCES} LIBS ${P_LIBS})
endfunction()

# A test program of GoogleTest cases over the modules in DEPS; its cases are
# registered with CTest one by one.
# Several test programs may share a folder; every .cpp of it must be listed
# by one of them (checked once the folder's CMakeLists.txt has been read).
function(_ravenly_check_tests_listed)
  get_property(listed DIRECTORY PROPERTY RAVENLY_TEST_SOURCES)
  _ravenly_check_listed(${CMAKE_CURRENT_SOURCE_DIR} ${listed})
endfunction()

function(ravenly_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  get_property(checking DIRECTORY PROPERTY RAVENLY_TEST_SOURCES SET)
  set_property(DIRECTORY APPEND PROPERTY RAVENLY_TEST_SOURCES ${T_SOURCES})
  if(NOT checking)
    cmake_language(DEFER CALL _ravenly_check_tests_listed)
  endif()
  add_executable(${name} ${T_SOURCES})
  _ravenly_wire(${name} DEPS ${T_DEPS} SOURCES ${T_SOURCES}
                LIBS ${T_LIBS} GTest::gtest_main GTest::gmock)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The discovered cases would get only the first of several labels (the
  # list does not survive gtest_discover_tests), so a test run that leaves
  # out the second would silently run them.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: one label per test program, not '${T_LABELS}'")
  endif()
  # Cases are named by their generators, not by a dump of their bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()
