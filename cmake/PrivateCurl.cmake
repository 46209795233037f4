# The libcurl that the Linux program loads and ships: HTTP and HTTPS only,
# built by scripts/linux-deps.sh (Debian's libcurl also brings LDAP, Kerberos,
# SSH, RTMP with GnuTLS, IDN and PSL into every signed-in process). Programs
# of the build tree find it through their run path, the installed program in
# lib/<multiarch>/hintwell through its own. A build without it uses the
# system's libcurl.
set(HINTWELL_PRIVATE_CURL "" CACHE FILEPATH
    "libhintwell-curl.so.4 to load and ship (default: scripts/linux-deps.sh --library curl, when built)")

set(hintwell_private_curl "${HINTWELL_PRIVATE_CURL}")
if(NOT hintwell_private_curl)
    execute_process(
        COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/linux-deps.sh" --library curl
        OUTPUT_VARIABLE hintwell_private_curl OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(hintwell_private_curl AND EXISTS "${hintwell_private_curl}")
    get_filename_component(dir "${hintwell_private_curl}" DIRECTORY)
    list(APPEND CMAKE_BUILD_RPATH "${dir}")
    message(STATUS "libcurl: ${hintwell_private_curl}")
else()
    set(hintwell_private_curl "")
    message(STATUS "libcurl: the system's (scripts/linux-deps.sh curl builds a smaller one)")
endif()
