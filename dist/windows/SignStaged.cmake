# Run by CPack before it makes the zip or the installer (CPACK_PRE_BUILD_SCRIPTS, set by
# scripts/release --sign-windows): signs the staged programs, so that both hold signed copies.
# F20_SIGN_SCRIPT is scripts/sign, F20_SIGN_CERTIFICATE the certificate file, F20_SIGN_TIMESTAMP
# the timestamp server (may be empty); the password comes through the environment.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
if(NOT programs)
  message(FATAL_ERROR "no programs to sign in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(timestamp)
if(F20_SIGN_TIMESTAMP)
  set(timestamp --timestamp "${F20_SIGN_TIMESTAMP}")
endif()
execute_process(
  COMMAND "${F20_SIGN_SCRIPT}" windows "${F20_SIGN_CERTIFICATE}" ${timestamp} ${programs}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "signing the programs failed (${status})")
endif()
# The installer's template takes this line: makensis signs the uninstaller it makes (%1) the
# same way.
string(REPLACE ";" " " stamp "${timestamp}")
set(CPACK_F20_SIGN_UNINSTALLER
    "!uninstfinalize '\"${F20_SIGN_SCRIPT}\" windows \"${F20_SIGN_CERTIFICATE}\" ${stamp} \"%1\"'")
