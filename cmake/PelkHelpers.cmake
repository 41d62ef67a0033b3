# Shared build settings for every project target.

set(PELK_WARNINGS -Wall -Wextra -Wformat=2 -Werror=format-security)
if(PELK_WERROR)
  list(APPEND PELK_WARNINGS -Werror)
endif()

# PELK_ASAN and PELK_TSAN tell the code which sanitizer it runs under, the
# same way under both compilers (Clang 14 defines neither __SANITIZE_ADDRESS__
# nor __SANITIZE_THREAD__).
if(PELK_SANITIZE STREQUAL "address")
  set(PELK_SANITIZE_OPTIONS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                            -fno-omit-frame-pointer)
  set(PELK_SANITIZE_DEFINITION PELK_ASAN=1)
  add_compile_options(${PELK_SANITIZE_OPTIONS})
  add_compile_definitions(${PELK_SANITIZE_DEFINITION})
  add_link_options(-fsanitize=address,undefined)
  # Every test case runs in a process of its own: a position-dependent
  # program starts without applying the ~750,000 relocations that the
  # instrumentation gives a position-independent one.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(PELK_SANITIZE STREQUAL "fuzz")
  # Every library carries the fuzzer's coverage instrumentation; only the
  # fuzz targets link the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_compile_definitions(PELK_ASAN=1)
  add_link_options(-fsanitize=address,undefined)
elseif(PELK_SANITIZE STREQUAL "thread")
  set(PELK_SANITIZE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
  set(PELK_SANITIZE_DEFINITION PELK_TSAN=1)
  add_compile_options(${PELK_SANITIZE_OPTIONS})
  add_compile_definitions(${PELK_SANITIZE_DEFINITION})
  add_link_options(-fsanitize=thread)
elseif(NOT PELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELK_SANITIZE must be empty, 'address', 'thread' or 'fuzz'")
endif()

# Built with Clang, the asan build also makes the fuzz targets: its libraries
# (not its test programs) count the edges they take for the fuzzer, and a
# replay of every target then runs from the objects the suites use instead
# of a whole build of its own. Edge counters only: the comparison tracing
# that the fuzz preset adds made the mutation suites up to twice as slow.
# The fuzz preset stays for fuzzing at length (optimised, every kind of
# coverage).
set(PELK_FUZZ_COVERAGE OFF)
if(PELK_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(PELK_FUZZ_COVERAGE ON)
  set(PELK_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,pc-table)
endif()

# mold links the few hundred test programs several times faster than the
# default linker; the build uses it wherever it is installed.
option(PELK_USE_MOLD "Link with mold when it is installed" ON)
if(PELK_USE_MOLD)
  find_program(PELK_MOLD ld.mold)
  if(PELK_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# pelk_target_defaults(<target>): warnings and common definitions for project code.
function(pelk_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${PELK_WARNINGS})
  target_compile_definitions(${target} PRIVATE _GNU_SOURCE)
  if(PELK_FUZZ_COVERAGE AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    target_compile_options(${target} PRIVATE ${PELK_FUZZ_COVERAGE_FLAGS})
  endif()
  if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    _pelk_use_pch(${target} library)
  endif()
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
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_DEPS} Threads::Threads)
    pelk_target_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_SYSTEM_DEPS} Threads::Threads)
  endif()
endfunction()

# pelk_test_definitions(<target> <NAME=value>...): private compile
# definitions of a test target. A value that names a file of the source or
# build tree (an absolute path under either, or $<TARGET_FILE:...>) becomes a
# call that adds the tree's folder when the test runs (platform/tests/support/
# tree_path.h, which the target then includes first): no object but one of
# the test kit names the checkout's folder, so a fresh clone in another
# folder takes every other test object from the compiler cache. Other values
# (programs of the host) pass as they are.
function(pelk_test_definitions target)
  set(defs "")
  set(uses_tree OFF)
  foreach(def ${ARGN})
    if(NOT def MATCHES "^([A-Za-z0-9_]+)=\"?([^\"]*)\"?$")
      list(APPEND defs "${def}")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(value MATCHES "^\\$<TARGET_FILE:")
      list(APPEND defs "${name}=::pelk_test::build_path(\"$<PATH:RELATIVE_PATH,${value},${PROJECT_BINARY_DIR}>\")")
      set(uses_tree ON)
      continue()
    endif()
    cmake_path(NORMAL_PATH value OUTPUT_VARIABLE path)
    # The build tree may lie inside the source tree: it is looked at first.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
    if(in_build)
      file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${path})
      list(APPEND defs "${name}=::pelk_test::build_path(\"${rel}\")")
      set(uses_tree ON)
    elseif(in_source)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND defs "${name}=::pelk_test::source_path(\"${rel}\")")
      set(uses_tree ON)
    else()
      list(APPEND defs "${def}")
    endif()
  endforeach()
  target_compile_definitions(${target} PRIVATE ${defs})
  if(uses_tree)
    # Found through the include path, so the option names no folder.
    target_compile_options(${target} PRIVATE -include platform/tests/support/tree_path.h)
    target_link_libraries(${target} PRIVATE pelk_test_support)
  endif()
endfunction()

# Precompiled headers, in the Clang sanitizer builds only: every library
# file starts from the standard headers the code uses most and the JSON
# library, every test file from those of the test framework, parsed and
# their templates instantiated once per build instead of in each of some
# nine hundred files (a quarter to a half of a file's compile time). Each is
# made with the flags of the files that use it and from files outside the
# checkout only (cmake/make-pch.sh): its bytes name no folder of the clone,
# so the compiler cache still serves clones in other folders. The compiler
# refuses a header made with other definitions or language options, so a
# mismatch fails the build instead of miscompiling. Not under GCC: the
# default build compiles every file with only the headers it includes, which
# keeps the includes of each file complete.
option(PELK_PRECOMPILE_HEADERS "Precompile common headers (Clang sanitizer builds)" ON)
set(PELK_PCH_STD_HEADERS string vector memory optional mutex atomic string_view algorithm chrono
    span functional array map thread condition_variable unordered_map sstream)

# _pelk_pch(<name> <pic option> <extra flags (a list)> <main header> <included headers>...)
# Adds the target pelk_<name>_pch making <build>/pch/<name>.pch, and sets
# PELK_<NAME>_PCH to that file in the caller's scope.
function(_pelk_pch name pic extra main)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  list(APPEND flags ${PELK_SANITIZE_OPTIONS} ${extra} -D${PELK_SANITIZE_DEFINITION} -D_GNU_SOURCE
       ${CMAKE_CXX20_STANDARD_COMPILE_OPTION} ${pic} -fpch-instantiate-templates)
  foreach(header ${ARGN})
    list(APPEND flags -include ${header})
  endforeach()
  set(pch ${PROJECT_BINARY_DIR}/pch/${name}.pch)
  add_custom_command(
    OUTPUT ${pch}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/pch
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/make-pch.sh ${pch} ${CMAKE_CXX_COMPILER} ${flags} ${main}
    DEPFILE ${pch}.d
    COMMENT "Precompiling the ${name} headers"
    VERBATIM)
  add_custom_target(pelk_${name}_pch DEPENDS ${pch})
  string(TOUPPER "${name}" upper)
  set(PELK_${upper}_PCH ${pch} PARENT_SCOPE)
endfunction()

# Called once from the top-level file, after the test framework is found.
function(pelk_add_precompiled_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT PELK_SANITIZE MATCHES "^(address|thread)$"
     OR NOT PELK_PRECOMPILE_HEADERS)
    return()
  endif()
  find_path(PELK_JSON_HEADER_DIR nlohmann/json.hpp REQUIRED)
  set(json ${PELK_JSON_HEADER_DIR}/nlohmann/json.hpp)
  set(coverage "")
  if(PELK_FUZZ_COVERAGE)
    set(coverage ${PELK_FUZZ_COVERAGE_FLAGS})
  endif()
  _pelk_pch(library "${CMAKE_CXX_COMPILE_OPTIONS_PIC}" "${coverage}" ${json}
            ${PELK_PCH_STD_HEADERS})
  set(PELK_LIBRARY_PCH ${PELK_LIBRARY_PCH} PARENT_SCOPE)
  if(PELK_BUILD_TESTS)
    find_path(PELK_GTEST_HEADER_DIR gtest/gtest.h REQUIRED)
    get_target_property(gtest_options GTest::gtest INTERFACE_COMPILE_OPTIONS)
    if(NOT gtest_options)
      set(gtest_options "")
    endif()
    _pelk_pch(test "${CMAKE_CXX_COMPILE_OPTIONS_PIE}" "${gtest_options}"
              ${PELK_GTEST_HEADER_DIR}/gtest/gtest.h ${PELK_PCH_STD_HEADERS} ${json}
              ${PELK_GTEST_HEADER_DIR}/gmock/gmock.h)
    set(PELK_TEST_PCH ${PELK_TEST_PCH} PARENT_SCOPE)
  endif()
endfunction()

# _pelk_use_pch(<target> <name>): the target's C++ files start from that header,
# and are compiled again when it is made again (their own dependency lists
# name the headers it holds, not the header itself).
function(_pelk_use_pch target name)
  string(TOUPPER "${name}" upper)
  if(TARGET pelk_${name}_pch)
    add_dependencies(${target} pelk_${name}_pch)
    target_compile_options(${target} PRIVATE
                           "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${PELK_${upper}_PCH}>")
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(sources)
      set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND
                   PROPERTY OBJECT_DEPENDS ${PELK_${upper}_PCH})
    endif()
  endif()
endfunction()

# pelk_gtest(<name> LABELS <labels>... SOURCES <files>... [LIBS <targets>...]
#            [DEFINITIONS <defs>...] [DEPENDS <targets>...] [TIMEOUT <s>] [COST <s>])
# A GoogleTest program; every test runs as its own process because the engine
# keeps process-wide state. With the cache variable PELK_TEST_LABEL set (the
# tsan preset sets "tsan"), only suites carrying that label are built: a
# preset builds no suite it does not run. COST is about the seconds its
# longest test takes under a loaded run: ctest starts the costliest tests
# first when it has no timings of an earlier run (a fresh machine), so that
# no long test is left to run alone at the end.
function(pelk_gtest name)
  if(NOT PELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "LABELS;SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  if(PELK_TEST_LABEL AND NOT PELK_TEST_LABEL IN_LIST ARG_LABELS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pelk_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  pelk_target_defaults(${name})
  _pelk_use_pch(${name} test)
  # Definitions and build dependencies go through here: a suite that the
  # label filter leaves out has no target for the caller to touch.
  if(ARG_DEFINITIONS)
    pelk_test_definitions(${name} ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PELK_SUITE_TARGETS ${name})
  # The discovery script flattens a list of labels into its property list, so
  # the labels travel as one label joined by "+"; ctest -L matches by regular
  # expression, so "-L tsan" and "-L platform.task" both find "platform.task+tsan".
  string(JOIN "+" labels ${ARG_LABELS})
  # The suites trust only the certificates they make. OpenSSL's default
  # bundle is emptied for them, so that no result depends on the host's CA
  # list and no connection parses the hundred and more certificates in it
  # (most of a TLS test's time under ThreadSanitizer).
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
               ENVIRONMENT "SSL_CERT_FILE=/dev/null")
endfunction()

# Adds the target pelk_suites: every GoogleTest suite of this build tree, and
# through their build dependencies the programs they start. A preset that runs
# only those suites (the tsan preset) builds this target instead of the whole
# tree. Called once at the end of the top-level file.
function(pelk_add_suites_target)
  get_property(targets GLOBAL PROPERTY PELK_SUITE_TARGETS)
  add_custom_target(pelk_suites)
  if(targets)
    add_dependencies(pelk_suites ${targets})
  endif()
endfunction()

# pelk_add_areas(<folder>...): add each folder that already has a CMakeLists.txt.
macro(pelk_add_areas)
  foreach(area ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()

# pelk_fuzzer(<name> SOURCES <files>... [LIBS <targets>...])
# A libFuzzer target over one reader of outside input, built in the fuzz
# preset and in a Clang asan build. Its seed corpus is the folder corpus/<name>/ beside the
# calling CMakeLists.txt; scripts/fuzz finds every target through the list
# written to <build>/fuzz-targets.txt (name, program, corpus per line).
function(pelk_fuzzer name)
  if(NOT PELK_SANITIZE STREQUAL "fuzz" AND NOT PELK_FUZZ_COVERAGE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  pelk_target_defaults(${name})
  if(PELK_FUZZ_COVERAGE)
    target_compile_options(${name} PRIVATE ${PELK_FUZZ_COVERAGE_FLAGS})
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set_property(GLOBAL APPEND PROPERTY PELK_FUZZ_TARGETS
               "${name} $<TARGET_FILE:${name}> ${corpus}")
endfunction()

# Writes the list of fuzz targets; called once at the end of the top-level file.
function(pelk_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY PELK_FUZZ_TARGETS)
  list(JOIN targets "\n" lines)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${lines}\n")
endfunction()
