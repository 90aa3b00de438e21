# Builds the web application (run by the build, target acs_webapp):
#   SRC        webapp/ of the source tree
#   WORK       <build>/webapp-work: the packages and a copy of the sources that the build, the type check
#              and the unit tests run on
#   OUT        <build>/Docs/app
#   NODE, NPM  the programs
#   NPM_CACHE  npm's download cache (ACS_NPM_CACHE in the environment wins)
# Any failure stops the build with what npm or the build said.
file(MAKE_DIRECTORY "${WORK}")
# One build of a tree at a time touches its copy (two ninja runs on one tree wait for each other).
file(LOCK "${WORK}/.lock" GUARD PROCESS TIMEOUT 900)

if(DEFINED ENV{ACS_NPM_CACHE} AND NOT "$ENV{ACS_NPM_CACHE}" STREQUAL "")
  set(NPM_CACHE "$ENV{ACS_NPM_CACHE}")
endif()

# The packages: installed again only when the lock file changed.
file(SHA256 "${SRC}/package-lock.json" lock_hash)
set(stamp "${WORK}/node_modules/.acs-lock-sha256")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "webapp: npm ci (package-lock.json ${lock_hash})")
  file(COPY "${SRC}/package.json" "${SRC}/package-lock.json" DESTINATION "${WORK}")
  execute_process(
    COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error
            --cache "${NPM_CACHE}" --prefer-offline --fetch-timeout=30000 --fetch-retries=2
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "webapp: npm ci failed (${rc}):\n${out}\n${err}")
  endif()
  file(WRITE "${stamp}" "${lock_hash}\n")
endif()

# The sources, copied afresh so that a file removed from the tree is gone here too.
file(REMOVE_RECURSE "${WORK}/src" "${WORK}/tests")
file(COPY "${SRC}/src" "${SRC}/tests" DESTINATION "${WORK}")
file(COPY "${SRC}/package.json" "${SRC}/index.html" "${SRC}/tsconfig.json" "${SRC}/vite.config.ts"
     DESTINATION "${WORK}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "ACS_WEBAPP_OUT=${OUT}" NO_COLOR=1
          "${NODE}" "${WORK}/node_modules/vite/bin/vite.js" build --logLevel warn
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT}/index.html")
  message(FATAL_ERROR "webapp: the build failed (${rc}):\n${out}\n${err}")
endif()
