# Packs the staged source tree for cpack's package_source: names sorted,
# owner root, modes normalised and every time stamp the release date's, so
# the tarball's bytes depend on the tracked files alone.
set(tarball "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz")
execute_process(
  COMMAND sh -c [[tar -C "$1" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
                     --mode=u+rw,go=rX --mtime="@$2" -cf - "$3" | gzip -9 -n > "$4"]]
          sh "${CPACK_TEMPORARY_DIRECTORY}/.." "$ENV{SOURCE_DATE_EPOCH}" "${CPACK_PACKAGE_FILE_NAME}" "${tarball}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packing ${tarball} failed")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${tarball}")
