# Tests of the Windows cross build. Debian's GoogleTest libraries are built for
# Linux, so GoogleTest is built here from the sources the googletest package
# installs. The test programs run under Wine, in a prefix of this build's own.
set(ZENTIQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${ZENTIQ_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ZENTIQ_GTEST_SOURCE} (scripts/setup installs them)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# GoogleTest's own warnings are not ours to fix.
add_subdirectory(${ZENTIQ_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(ZENTIQ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix the test programs run in")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${ZENTIQ_WINE_PREFIX})
# Listing a program's tests runs it; under Wine that waits for ctest, whose
# stage script keeps a wineserver running, rather than slowing every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
