# Tests of what a user meets beyond the binary: the manual page, install,
# the Debian package, and the calendar in a real browser. Each needs tools
# beyond the compiler; without them it is left out, unless
# CALPAGE_REQUIRE_ALL_TESTS is set in the environment (as CI sets it), which
# makes a missing tool an error. A test left out stays in the suite under
# its name, as a test that skips and says why, so that ctest's summary
# names it where the result is.
set(calpage_packaging_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging_test.sh)

function(calpage_missing test what)
  if(DEFINED ENV{CALPAGE_REQUIRE_ALL_TESTS})
    message(FATAL_ERROR "${what}")
  endif()
  message(STATUS "Left out: ${test}: ${what}")
  add_test(NAME ${test}
           COMMAND sh -c "echo \"Left out: $1\"; exit 77" sh "${what}")
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

find_program(CALPAGE_GROFF groff)
if(CALPAGE_GROFF)
  add_test(NAME Man.RendersWithoutWarnings
           COMMAND ${calpage_packaging_test} man
                   ${CMAKE_CURRENT_SOURCE_DIR}/man/calpage.1
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md $<TARGET_FILE:calpage>
                   ${CMAKE_CURRENT_SOURCE_DIR}/man/calpage-windows.1)
  # A part this machine cannot run (as the system user daemon, where it
  # cannot reach the test's folder) makes it skip once the rest passed.
  set_tests_properties(Man.RendersWithoutWarnings PROPERTIES
                       SKIP_RETURN_CODE 77)
else()
  calpage_missing(Man.RendersWithoutWarnings "the manual page test needs groff")
endif()

find_program(CALPAGE_SYSTEMD_ANALYZE systemd-analyze)
if(NOT CALPAGE_SYSTEMD_ANALYZE)
  calpage_missing(Install.VerifiesTheUnits
                  "the install test verifies the units with systemd-analyze")
  set(CALPAGE_SYSTEMD_ANALYZE "")
endif()
add_test(NAME Install.PutsBinaryManualDocumentsAndUnits
         COMMAND ${calpage_packaging_test} install ${CMAKE_BINARY_DIR}
                 ${CALPAGE_SYSTEMD_ANALYZE})

find_program(CALPAGE_STRACE strace)
find_program(CALPAGE_SETFACL setfacl)
if(CALPAGE_SYSTEMD_ANALYZE AND CALPAGE_STRACE AND CALPAGE_SETFACL)
  add_test(NAME Service.FilterAndCapabilitiesLetCalpageWork
           COMMAND ${calpage_packaging_test} service ${CMAKE_BINARY_DIR}
                   ${CALPAGE_SYSTEMD_ANALYZE} ${CALPAGE_STRACE})
  set_tests_properties(Service.FilterAndCapabilitiesLetCalpageWork PROPERTIES
                       SKIP_RETURN_CODE 77)
else()
  calpage_missing(Service.FilterAndCapabilitiesLetCalpageWork
                  "the service test needs systemd-analyze, strace and setfacl")
endif()

find_program(CALPAGE_DPKG_DEB dpkg-deb)
find_program(CALPAGE_LINTIAN lintian)
if(NOT CALPAGE_LINTIAN)
  calpage_missing(Package.DebIsLintianClean
                  "the package test checks the package with lintian")
  set(CALPAGE_LINTIAN "")
elseif(CALPAGE_SANITIZE OR NOT CALPAGE_STATIC)
  # lintian judges the package as it ships: of the static, unsanitized
  # build, whose override says why it is static.
  set(CALPAGE_LINTIAN "")
endif()
if(CALPAGE_DPKG_DEB)
  add_test(NAME Package.DebIsLintianCleanAndComplete
           COMMAND ${calpage_packaging_test} package ${CMAKE_BINARY_DIR}
                   ${CALPAGE_LINTIAN})
  set_tests_properties(Package.DebIsLintianCleanAndComplete
                       PROPERTIES RESOURCE_LOCK cpack)
else()
  calpage_missing(Package.DebIsLintianCleanAndComplete
                  "the package test needs dpkg-deb")
endif()

find_program(CALPAGE_NODE node)
find_program(CALPAGE_CHROMIUM NAMES chromium chromium-browser)
if(CALPAGE_NODE AND CALPAGE_CHROMIUM
   AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/node_modules/playwright-core)
  add_test(NAME Browser.CalendarRendersInChromium
           COMMAND ${CALPAGE_NODE} --test
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/calendar.test.mjs
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(Browser.CalendarRendersInChromium PROPERTIES
    ENVIRONMENT "CALPAGE=$<TARGET_FILE:calpage>;CALPAGE_EXAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/examples/index.htm;CALPAGE_SCREENSHOT=${CMAKE_BINARY_DIR}/calendar.png;CALPAGE_README=${CMAKE_CURRENT_SOURCE_DIR}/README.md;CALPAGE_STYLED_SCREENSHOT=${CMAKE_BINARY_DIR}/calendar-styled.png;CHROMIUM=${CALPAGE_CHROMIUM}")
else()
  calpage_missing(Browser.CalendarRendersInChromium
                  "the browser test needs node, chromium and `npm ci`")
endif()

if(CALPAGE_SETFACL)
  add_test(NAME Build.WarningFlagsLoseNoGuarantee
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/build_flags_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_GENERATOR})
else()
  calpage_missing(Build.WarningFlagsLoseNoGuarantee
                  "the build-flags test needs setfacl")
endif()
