# Tests of what this build tree installs and, in the package's tree
# (SFS_TEST_PACKAGE), packages. They run on the tree as built (sanitizers
# included: the consumer programs get the same flags).

set(SfsConsumerFlags "")
if(SFS_SANITIZE)
  list(JOIN SfsSanitizeFlags " " SfsConsumerFlags)
endif()
if(TARGET quillmoor-patch)
  set(SfsWithWindow 1)
else()
  set(SfsWithWindow 0)
endif()

set(SfsInstallTests install)
if(SFS_TEST_PACKAGE)
  list(APPEND SfsInstallTests package)
endif()
foreach(Test IN LISTS SfsInstallTests)
  add_test(NAME ${Test}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/${Test}-test.sh
            ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_CXX_COMPILER} "${SfsConsumerFlags}" ${SfsWithWindow})
  set_tests_properties(${Test} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "LC_ALL=C.UTF-8")
endforeach()
