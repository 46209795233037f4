# Shared helpers for every component's CMakeLists.txt.

# The one list each of sanitizer suppressions (system-library noise only).
# scripts/test.sh passes them to every test; a test that sets its own
# LSAN_OPTIONS or TSAN_OPTIONS names them again.
get_filename_component(HINTWELL_SANITIZER_DIR "${CMAKE_CURRENT_LIST_DIR}/../scripts/sanitizers" ABSOLUTE)
set(HINTWELL_LSAN_SUPP "${HINTWELL_SANITIZER_DIR}/lsan.supp")
set(HINTWELL_TSAN_SUPP "${HINTWELL_SANITIZER_DIR}/tsan.supp")
# The longest history, so that the earlier access of a report keeps its stack
# and the suppressions can match it; scripts/test.sh reads the same file.
file(STRINGS "${HINTWELL_SANITIZER_DIR}/tsan.options" HINTWELL_TSAN_OPTIONS LIMIT_COUNT 1)
set(HINTWELL_TSAN_ENV "TSAN_OPTIONS=suppressions=${HINTWELL_TSAN_SUPP}:${HINTWELL_TSAN_OPTIONS}")

set(HINTWELL_COPY_DLLS "${CMAKE_CURRENT_LIST_DIR}/copy_dlls.cmake")

function(hintwell_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:/W4 /permissive- /utf-8>)
    else()
        # Not for the resource compiler, which takes no such options.
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic>)
    endif()
endfunction()

# hintwell_library(<component> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]
#                  [INTERNAL_HEADERS ...])
# Makes the static library hintwell_<component> from the current folder, whose
# headers are included by their path from the repository root
# ("audio/segmenter.h"). Each library has include roots of its own instead of
# the repository root: its sources see its own folder, and what links it sees
# only its public headers (every header but INTERNAL_HEADERS). A source that
# includes a header of a component its library does not link fails to compile,
# so the dependency picture is kept by the build. Tests, benchmarks and fuzzers
# add the repository root for themselves.
function(hintwell_library component)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;INTERNAL_HEADERS" ${ARGN})
    set(target hintwell_${component})
    add_library(${target} STATIC ${ARG_SOURCES})
    hintwell_include_roots(${target} INTERNAL_HEADERS ${ARG_INTERNAL_HEADERS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    hintwell_warnings(${target})
endfunction()

# hintwell_include_roots(<target> [INTERNAL_HEADERS ...])
# The include roots of a library made from the current folder (see above):
#   <build>/include/private/<target>/<folder> -> the folder itself (PRIVATE)
#   <build>/include/public/<target>/<folder>/<header> -> each public header (PUBLIC)
# Where the system cannot make links (Windows without developer mode), the
# repository root stands in and nothing is enforced there.
function(hintwell_include_roots target)
    cmake_parse_arguments(ARG "" "" "INTERNAL_HEADERS" ${ARGN})
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    set(private_root "${CMAKE_BINARY_DIR}/include/private/${target}")
    set(public_root "${CMAKE_BINARY_DIR}/include/public/${target}")
    file(REMOVE_RECURSE "${private_root}" "${public_root}")
    get_filename_component(parent "${private_root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${private_root}/${folder}"
         RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
        message(STATUS "${target}: no symbolic links here, so the include rule is not enforced")
        target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
        return()
    endif()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
         "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    foreach(header IN LISTS headers)
        if(header IN_LIST ARG_INTERNAL_HEADERS)
            continue()
        endif()
        get_filename_component(dir "${public_root}/${folder}/${header}" DIRECTORY)
        file(MAKE_DIRECTORY "${dir}")
        file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${header}"
             "${public_root}/${folder}/${header}" SYMBOLIC)
    endforeach()
    file(MAKE_DIRECTORY "${public_root}")
    target_include_directories(${target} PRIVATE "${private_root}" PUBLIC "${public_root}")
endfunction()

# hintwell_test(<name> LABEL <unit|integration|gui|e2e> SOURCES ... [DEPS ...]
#               [TIMEOUT seconds] [ENVIRONMENT VAR=value ...]
#               [RESOURCE_LOCK name ...])
# A GoogleTest executable whose cases are registered one by one with ctest.
function(hintwell_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    if(WIN32)
        # The DLLs it links (PortAudio, libcurl) beside it, where Windows looks first.
        add_custom_command(TARGET ${name} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" "-Ddlls=$<TARGET_RUNTIME_DLLS:${name}>"
                    "-Dinto=$<TARGET_FILE_DIR:${name}>" -P "${HINTWELL_COPY_DLLS}"
            VERBATIM)
    endif()
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    target_compile_definitions(${name} PRIVATE
        HINTWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        HINTWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    hintwell_warnings(${name})
    set(props LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
    if(ARG_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(CMAKE_CROSSCOMPILING)
        # Cross builds list their cases under the emulator at test time. One
        # ctest entry then runs every case of the program, under an emulator
        # whose system calls cost more: its limit grows to match.
        math(EXPR program_timeout "${ARG_TIMEOUT} * 5")
        if(HINTWELL_WINE_QT_PLUGIN_PATH)
            list(APPEND ARG_ENVIRONMENT "QT_PLUGIN_PATH=${HINTWELL_WINE_QT_PLUGIN_PATH}"
                 "QT_QPA_FONTDIR=Z:${HINTWELL_WINE_QT_FONTDIR}")
        endif()
        # Wine keeps the host's QT_ variables from Windows programs and hands
        # them WINEQT_ ones under the QT_ name instead.
        list(TRANSFORM ARG_ENVIRONMENT REPLACE "^QT_" "WINEQT_")
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ${props} TIMEOUT ${program_timeout})
        if(ARG_ENVIRONMENT)
            set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
        endif()
    else()
        if(ARG_ENVIRONMENT)
            # gtest_discover_tests cannot carry a list-valued ENVIRONMENT, so
            # the cases run through `cmake -E env` instead.
            set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
                "${CMAKE_COMMAND};-E;env;${ARG_ENVIRONMENT}")
        endif()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    endif()
endfunction()

# hintwell_copy_qt_translations(<target>)
# Qt's Russian texts in "translations" beside a Windows program, where
# start-up looks first. Taken from Debian's qt6-translations-l10n: .qm files
# are the same on every system, and its Qt version is the one built here.
set(HINTWELL_QT_TRANSLATIONS "/usr/share/qt6/translations/qtbase_ru.qm" CACHE FILEPATH
    "qtbase_ru.qm shipped beside the Windows program")
function(hintwell_copy_qt_translations target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E make_directory "$<TARGET_FILE_DIR:${target}>/translations"
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${HINTWELL_QT_TRANSLATIONS}"
                "$<TARGET_FILE_DIR:${target}>/translations/"
        VERBATIM)
endfunction()

# hintwell_header_only_json(<dir holding json.hpp>)
# nlohmann_json::nlohmann_json from a bare header directory, exposed through a
# private include root that holds only "nlohmann/": cross builds take the
# host's header-only copy without seeing the rest of the host's headers.
function(hintwell_header_only_json headers)
    if(NOT EXISTS "${headers}/json.hpp")
        message(FATAL_ERROR "nlohmann/json.hpp not found in ${headers}")
    endif()
    set(root "${CMAKE_BINARY_DIR}/_deps/nlohmann-json-include")
    file(MAKE_DIRECTORY "${root}")
    if(NOT EXISTS "${root}/nlohmann/json.hpp")
        file(CREATE_LINK "${headers}" "${root}/nlohmann" SYMBOLIC)
    endif()
    add_library(hintwell_nlohmann_json INTERFACE)
    target_include_directories(hintwell_nlohmann_json SYSTEM INTERFACE "${root}")
    add_library(nlohmann_json::nlohmann_json ALIAS hintwell_nlohmann_json)
endfunction()

# hintwell_gtest_from_source(<googletest source dir>)
# GoogleTest built inside this build (cross builds cannot use the host's
# libraries), with the GTest:: names that find_package(GTest) gives.
function(hintwell_gtest_from_source source_dir)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory("${source_dir}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
    # Newer GoogleTest releases name their targets GTest:: themselves.
    foreach(lib gtest gtest_main)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
endfunction()
