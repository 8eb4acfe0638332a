# The Debian package: `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both). Its version is the
# build stamp's; its library dependencies come from dpkg-shlibdeps.
set(TARNIX_DEB_REVISION "1" CACHE STRING "Debian revision of the package")
set(TARNIX_DEB_MAINTAINER "tarnix_exporter maintainers <maintainers@tarnix-exporter.invalid>"
    CACHE STRING "Maintainer field of the package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarnix-exporter")
set(CPACK_PACKAGE_VERSION "${TARNIX_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TARNIX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for a Tarnix database node")
set(CPACK_PACKAGE_DESCRIPTION
    "tarnix_exporter runs beside one node of a Tarnix cluster and serves its\n"
    "metrics to Prometheus, in the text and protobuf exposition formats, along\n"
    "with samples of its information-schema tables, the cluster topology and the\n"
    "node's role. The package holds the exporter, a CPU check (isaprobe), a\n"
    "hardened systemd unit, example alerting and recording rules, and a\n"
    "dashboard.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TARNIX_DEB_REVISION}")
set(CPACK_DEBIAN_PACKAGE_SECTION "database")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the service's user with adduser; shlibdeps
# adds the libraries' packages to this list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(deb_dir ${CMAKE_BINARY_DIR}/debian-control)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/${script} ${deb_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# Files under /etc are the operator's: an upgrade keeps their edits.
file(WRITE ${deb_dir}/conffiles "/etc/default/tarnix_exporter\n/etc/tarnix/tarnix_exporter.cnf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_dir}/conffiles ${deb_dir}/postinst ${deb_dir}/prerm ${deb_dir}/postrm)

# Debian's changelog and copyright, in the package's documentation folder.
string(TIMESTAMP TARNIX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${deb_dir}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${deb_dir}/changelog.Debian.gz
  COMMAND gzip -9nkf changelog.Debian
  DEPENDS ${deb_dir}/changelog.Debian
  WORKING_DIRECTORY ${deb_dir}
  VERBATIM)
add_custom_target(tarnix_deb_changelog ALL DEPENDS ${deb_dir}/changelog.Debian.gz)
install(FILES ${deb_dir}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
