# Modules: every folder of src/ is one static library that names the modules
# it builds on. A module sees the headers of exactly those modules (and of
# theirs), through an include tree of its own made of links to their header
# files; including a header of any other module fails to compile. That is how
# the layers stay layers: core knows no database, db and http know no alerts,
# subsystems never reach into the App.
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
  cmake_parse_arguments(W "" "" "DEPS;LIBS" ${ARGN})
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
  _ravenly_wire(${name} DEPS ${P_DEPS} LIBS ${P_LIBS})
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
  _ravenly_wire(${name} DEPS ${T_DEPS} LIBS ${T_LIBS} GTest::gtest_main GTest::gmock)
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
