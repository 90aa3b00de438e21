# Lays out the documentation directory of the installation (run by the build):
#   SRC        docs_site of the source tree (app/, swagger-ui/, openapi-*.yaml)
#   DST        <build>/Docs
#   NPM_DIR    the folder with package.json and package-lock.json that pin swagger-ui-dist
#   NPM_PREFIX where swagger-ui-dist is installed from npm when missing or not the pinned version
#   NPM_CI     scripts/npm-ci of the source tree (npm ci, the installed tree cached by the lock file)
# The scripts come with `npm ci` from the lock file (exact versions, integrity checked) and with
# --ignore-scripts: no install script of a package runs. Without npm or without the registry the
# interactive documentation's scripts are left out (the page then links the OpenAPI file), and
# the build says so and goes on.
file(MAKE_DIRECTORY "${DST}")
file(COPY "${SRC}/" DESTINATION "${DST}")

file(READ "${NPM_DIR}/package-lock.json" lock)
string(JSON pinned GET "${lock}" packages "node_modules/swagger-ui-dist" version)
set(dist "${NPM_PREFIX}/node_modules/swagger-ui-dist")
set(installed "")
if(EXISTS "${dist}/package.json")
  file(READ "${dist}/package.json" installed_json)
  string(JSON installed ERROR_VARIABLE installed_err GET "${installed_json}" version)
endif()
if(NOT installed STREQUAL pinned OR NOT EXISTS "${dist}/swagger-ui-bundle.js")
  find_program(NPM_EXE npm)
  if(NPM_EXE)
    message(STATUS "docs: installing swagger-ui-dist ${pinned} into ${NPM_PREFIX}")
    file(MAKE_DIRECTORY "${NPM_PREFIX}")
    # Short network time-outs so that a machine without the registry is told so quickly. A fresh
    # checkout of the same lock file copies the tree an earlier install left in the cache.
    execute_process(
      COMMAND bash "${NPM_CI}" "${NPM_DIR}" "${NPM_PREFIX}" -- --ignore-scripts
              --fetch-timeout=20000 --fetch-retries=1
      WORKING_DIRECTORY "${NPM_PREFIX}"
      RESULT_VARIABLE npm_rc OUTPUT_QUIET ERROR_VARIABLE npm_err TIMEOUT 180)
    if(NOT npm_rc EQUAL 0)
      string(STRIP "${npm_err}" npm_err)
      string(REGEX REPLACE "\n.*" "" npm_err "${npm_err}")  # the first line says enough
      message(STATUS "docs: npm ci of swagger-ui-dist ${pinned} failed (${npm_rc}); the interactive "
                     "documentation's scripts are left out: ${npm_err}")
    endif()
  else()
    message(STATUS "docs: npm not found; interactive API documentation scripts skipped")
  endif()
endif()

if(EXISTS "${dist}/swagger-ui-bundle.js")
  foreach(f swagger-ui-bundle.js swagger-ui-standalone-preset.js swagger-ui.css
            swagger-ui-bundle.js.map swagger-ui-standalone-preset.js.map swagger-ui.css.map
            favicon-16x16.png favicon-32x32.png LICENSE)
    if(EXISTS "${dist}/${f}")
      file(COPY "${dist}/${f}" DESTINATION "${DST}/swagger-ui")
    endif()
  endforeach()
endif()
