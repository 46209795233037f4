# cmake -Ddlls=<list> -Dinto=<dir> -P copy_dlls.cmake
# Copies the DLLs a Windows program links next to it (the list may be empty).
foreach(dll IN LISTS dlls)
    get_filename_component(name "${dll}" NAME)
    file(COPY_FILE "${dll}" "${into}/${name}" ONLY_IF_DIFFERENT)
endforeach()
