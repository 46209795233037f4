# Shared helpers for every component's CMakeLists.txt.

function(hintwell_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    endif()
endfunction()

# hintwell_library(<component> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Makes the static library hintwell_<component>; headers are included as
# "<component>/<header>.h" from the repository root.
function(hintwell_library component)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    set(target hintwell_${component})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    hintwell_warnings(${target})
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
        # Cross builds list their cases under the emulator at test time.
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ${props})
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
