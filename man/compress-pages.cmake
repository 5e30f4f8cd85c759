# Run by CPack after the package's files are staged: compresses the manual pages with gzip -9n
# (no name, no time stamp, so the package is reproducible), as Debian packages carry them.
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
foreach(page ${pages})
  if(page MATCHES "/man/man[1-9]/[^/]+$")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed: ${status}")
    endif()
  endif()
endforeach()
