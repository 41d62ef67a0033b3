# Shared build settings for every project target.

set(PELK_WARNINGS -Wall -Wextra -Wformat=2 -Werror=format-security)
if(PELK_WERROR)
  list(APPEND PELK_WARNINGS -Werror)
endif()

if(PELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# pelk_target_defaults(<target>): warnings and common definitions for project code.
function(pelk_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${PELK_WARNINGS})
  target_compile_definitions(${target} PRIVATE _GNU_SOURCE)
endfunction()

# pelk_library(<name> [DIR <dir>] [DEPS <targets>...] [SYSTEM_DEPS <libs>...])
# One static library from every .cpp/.c directly in DIR (default: the current
# folder). While the folder holds no source yet the target is an INTERFACE
# library, so neighbours can already name it.
function(pelk_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;SYSTEM_DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_DEPS} Threads::Threads)
    pelk_target_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${ARG_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_SYSTEM_DEPS} Threads::Threads)
  endif()
endfunction()

# pelk_gtest(<name> LABELS <labels>... SOURCES <files>... [LIBS <targets>...])
# A GoogleTest program; every test runs as its own process because the engine
# keeps process-wide state.
function(pelk_gtest name)
  if(NOT PELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  pelk_target_defaults(${name})
  # The discovery script flattens a list of labels into its property list, so
  # the labels travel as one label joined by "+"; ctest -L matches by regular
  # expression, so "-L tsan" and "-L platform.task" both find "platform.task+tsan".
  string(JOIN "+" labels ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# pelk_add_areas(<folder>...): add each folder that already has a CMakeLists.txt.
macro(pelk_add_areas)
  foreach(area ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()
