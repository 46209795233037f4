# The Windows libraries of the MinGW-w64 cross build: PortAudio, libcurl
# (Schannel) and the single-header cpp-httplib, built from Debian's source
# packages by scripts/windows-deps.sh into its cache. Their install prefixes
# join the find root, so find_package, find_path and find_library see them
# and nothing of the host.
set(HINTWELL_MINGW_DEPS "" CACHE STRING
    "Install prefixes of the MinGW-w64 libraries (default: scripts/windows-deps.sh --prefix NAME)")

set(_hintwell_deps "${HINTWELL_MINGW_DEPS}")
if(NOT _hintwell_deps)
    foreach(name portaudio19 curl cpp-httplib)
        execute_process(
            COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh" --prefix ${name}
            OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE failed)
        if(failed OR NOT EXISTS "${prefix}/.complete")
            message(FATAL_ERROR
                "The MinGW-w64 build of ${name} is not in the cache (${prefix}).\n"
                "Run scripts/windows-deps.sh portaudio19 curl cpp-httplib, "
                "or scripts/test-windows.sh, which does.")
        endif()
        list(APPEND _hintwell_deps "${prefix}")
    endforeach()
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${_hintwell_deps})
message(STATUS "Windows libraries: ${_hintwell_deps}")
