# Run by CPack after staging the installation: adds the lintian overrides,
# which only the package holds, beside the staged documentation
# (PREFIX/share/doc/mendsuite -> PREFIX/share/lintian/overrides).
file(GLOB_RECURSE copyright "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/mendsuite/copyright")
list(LENGTH copyright found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "stage-debian: no single staged copyright file: ${copyright}")
endif()
get_filename_component(share "${copyright}" DIRECTORY)
get_filename_component(share "${share}" DIRECTORY)
get_filename_component(share "${share}" DIRECTORY)
file(MAKE_DIRECTORY "${share}/lintian/overrides")
file(COPY_FILE "${CPACK_MENDSUITE_OVERRIDES}" "${share}/lintian/overrides/mendsuite")
file(CHMOD "${share}/lintian/overrides/mendsuite" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
