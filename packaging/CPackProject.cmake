# Read by cpack before it packages: a dev build makes a package only when the development package
# is asked for explicitly (scripts/package --dev passes -D VELMO_PACKAGE_DEVELOPMENT=ON).
if(CPACK_VELMO_DEV_BUILD AND NOT VELMO_PACKAGE_DEVELOPMENT)
  message(FATAL_ERROR "this build is a development build: package it with scripts/package --dev "
                      "(a development package), or build a release with scripts/package <operator file>")
endif()
