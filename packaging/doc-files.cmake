# Run by CPack after the package's files are staged: adds the documentation files a Debian
# package carries, /usr/share/doc/mailvex/copyright as it is and the changelog compressed with
# gzip -9n (no name, no time stamp, so the package is reproducible). They are the package's own,
# so `make install` does not install them.
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/mailvex")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_MAILVEX_PACKAGING_DIR}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${CPACK_MAILVEX_PACKAGING_DIR}/changelog" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${doc}/changelog failed: ${status}")
endif()
