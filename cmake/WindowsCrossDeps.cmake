# The Windows libraries of the MinGW-w64 cross build: PortAudio, libcurl
# (Schannel), the single-header cpp-httplib and, for the window, qtbase, built
# from Debian's source packages by scripts/windows-deps.sh into its cache.
# Their install prefixes join the find root, so find_package, find_path and
# find_library see them and nothing of the host. Qt's moc, rcc and uic are the
# host's own (QT_HOST_PATH, /usr: the same Qt version).
set(HINTWELL_MINGW_DEPS "" CACHE STRING
    "Install prefixes of the MinGW-w64 libraries (default: scripts/windows-deps.sh --prefix NAME)")

set(_hintwell_deps "${HINTWELL_MINGW_DEPS}")
if(NOT _hintwell_deps)
    set(_hintwell_dep_names portaudio19 curl cpp-httplib)
    if(HINTWELL_BUILD_GUI)
        list(APPEND _hintwell_dep_names qt6-base)
    endif()
    foreach(name IN LISTS _hintwell_dep_names)
        execute_process(
            COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh" --prefix ${name}
            OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE failed)
        if(failed OR NOT EXISTS "${prefix}/.complete")
            message(FATAL_ERROR
                "The MinGW-w64 build of ${name} is not in the cache (${prefix}).\n"
                "Run scripts/windows-deps.sh ${_hintwell_dep_names}, "
                "or scripts/test-windows.sh, which does.")
        endif()
        list(APPEND _hintwell_deps "${prefix}")
    endforeach()
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${_hintwell_deps})

# Test programs run from the build tree, not from an installed folder: Qt
# finds its plugins in the cache (Wine sees this machine's root as drive Z:).
foreach(prefix IN LISTS _hintwell_deps)
    if(EXISTS "${prefix}/plugins/platforms")
        set(HINTWELL_WINE_QT_PLUGIN_PATH "Z:${prefix}/plugins")
    endif()
endforeach()
# Qt's offscreen platform on Windows reads fonts with FreeType from one folder;
# without one it draws every character as a box of the font's pixel size, and
# no layout comes out as it would on Windows.
set(HINTWELL_WINE_QT_FONTDIR "/usr/share/fonts/truetype/dejavu" CACHE PATH
    "Fonts for Qt's offscreen platform in the tests under Wine")
message(STATUS "Windows libraries: ${_hintwell_deps}")
