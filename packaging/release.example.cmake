# EXAMPLE OPERATOR FILE - DEVELOPMENT VALUES ONLY. NOT FOR A PACKAGE ANYONE ELSE INSTALLS.
#
# scripts/package reads a file of this form (cmake -C) for a release build. Copy it, put in the
# operator's own values and files, then run:  scripts/package /path/to/release.cmake
# Every value is required. The hosts below end in .invalid and reach nobody; the payload and
# tunnel files are left empty, so this example stops with a message naming the first of them:
# a release never carries the development helper or its loopback configuration.
# Paths must be absolute; ${CMAKE_CURRENT_LIST_DIR} is the folder of this file.

# Backend and route service. The API base must be HTTPS.
set(VELMO_API_BASE "https://api.velmo.invalid" CACHE STRING "")
set(VELMO_ROUTE_HOST "route.velmo.invalid" CACHE STRING "")
set(VELMO_ROUTE_SERVER "192.0.2.10" CACHE STRING "")
set(VELMO_ROUTE2_SERVER "192.0.2.11" CACHE STRING "")

# Connectivity check and latency probe (each answers 204).
set(VELMO_CHECK_URL "https://check.velmo.invalid/generate_204" CACHE STRING "")
set(VELMO_PROBE_URL "https://probe.velmo.invalid/generate_204" CACHE STRING "")

# Private browser, download page, website (the package's homepage and screenshots live there).
set(VELMO_BROWSER_HOME "https://www.velmo.invalid/" CACHE STRING "")
set(VELMO_BROWSER_SEARCH "https://search.velmo.invalid/search?q=" CACHE STRING "")
set(VELMO_DOWNLOAD_PAGE "https://www.velmo.invalid/download/linux" CACHE STRING "")
set(VELMO_WEBSITE_DOMAIN "velmo.invalid" CACHE STRING "")

# Who answers for the package (Debian "Maintainer").
set(VELMO_PACKAGE_CONTACT "Velmo <support@velmo.invalid>" CACHE STRING "")

# The helper executables and the tunnel's data, as the operator ships them, e.g.
#   set(VELMO_PSIPHON_PAYLOAD "${CMAKE_CURRENT_LIST_DIR}/psiphon-tunnel-core" CACHE FILEPATH "")
set(VELMO_PSIPHON_PAYLOAD "" CACHE FILEPATH "")
set(VELMO_NODE_PAYLOAD "" CACHE FILEPATH "")
set(VELMO_PSIPHON_CONFIG "" CACHE FILEPATH "")
set(VELMO_PSIPHON_SERVER_LIST "" CACHE FILEPATH "")
set(VELMO_ROUTE_SERVER_LIST "" CACHE FILEPATH "")
