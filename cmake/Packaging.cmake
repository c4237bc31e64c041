# Installation (`cmake --install`) and the Debian package (`cpack -G DEB`): the program, its manual
# page, bash completion, an example systemd unit with its environment file and an example config file.
include(GNUInstallDirs)

set(DAROROD_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(DAROROD_MAN_PAGE ${PROJECT_BINARY_DIR}/packaging/darorod.1)

# The page carries the version and the built-in service host suffix.
configure_file(${DAROROD_PACKAGING_DIR}/darorod.1.in ${DAROROD_MAN_PAGE} @ONLY)
# Debian installs manual pages compressed; -n keeps the archive free of a time stamp.
add_custom_command(OUTPUT ${DAROROD_MAN_PAGE}.gz
                   COMMAND gzip -9 -n -c ${DAROROD_MAN_PAGE} > ${DAROROD_MAN_PAGE}.gz
                   DEPENDS ${DAROROD_MAN_PAGE}
                   COMMENT "Compressing the manual page")
add_custom_target(darorod_man_page ALL DEPENDS ${DAROROD_MAN_PAGE}.gz)

install(TARGETS darorod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DAROROD_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${DAROROD_PACKAGING_DIR}/darorod.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME darorod)
# The unit needs a cloud name and a token before it can run, so it ships as an example to copy,
# not as an enabled service.
install(FILES ${DAROROD_PACKAGING_DIR}/darorod.service ${DAROROD_PACKAGING_DIR}/darorod.env
              ${DAROROD_PACKAGING_DIR}/darorod.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME darorod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quentra Darorod team <darorod@quentra.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quentra Darorod client: joins this machine's network to a cloud device lab")
set(CPACK_PACKAGE_DESCRIPTION
    "darorod opens a session with the Quentra Darorod lab service and carries the lab devices' \
traffic through TLS and reverse SSH tunnels to a local HTTP proxy, so that devices in the lab reach \
hosts that only this network can reach.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives Depends from the libraries the stripped binary really loads, with the
# versions their symbols need. The SSH client is our own (no SSH library among them).
# packaging/test_deb.sh checks the result against NEEDED.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# `stop` runs pkill (nohup, for the background handoff, is in the essential coreutils).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)

if(DAROROD_BUILD_TESTS)
  find_program(DAROROD_PYTHON /usr/bin/python3 NO_DEFAULT_PATH)
  add_test(NAME packaging_cli_docs
           COMMAND ${DAROROD_PYTHON} ${DAROROD_PACKAGING_DIR}/check_cli_docs.py --bin $<TARGET_FILE:darorod>
                   --man ${DAROROD_MAN_PAGE} --completion ${DAROROD_PACKAGING_DIR}/darorod.bash
                   --source-dir ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging_cli_docs PROPERTIES LABELS packaging)
  # A package of an instrumented binary is of no use, so sanitizer builds leave this one out.
  if(DAROROD_SANITIZE STREQUAL "")
    add_test(NAME packaging_deb COMMAND bash ${DAROROD_PACKAGING_DIR}/test_deb.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(packaging_deb PROPERTIES LABELS packaging TIMEOUT 300)
  endif()
endif()
