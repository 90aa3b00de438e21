# Lays out the documentation directory of the installation (run by the build):
#   SRC        docs_site of the source tree (app/, swagger-ui/, openapi-*.yaml)
#   DST        <build>/Docs
#   NPM_PREFIX where swagger-ui-dist is installed from npm when missing
# Without npm or without the registry the interactive documentation's scripts are left out (the
# page then links the OpenAPI file); the build goes on.
file(MAKE_DIRECTORY "${DST}")
file(COPY "${SRC}/" DESTINATION "${DST}")

set(dist "${NPM_PREFIX}/node_modules/swagger-ui-dist")
if(NOT EXISTS "${dist}/swagger-ui-bundle.js")
  find_program(NPM_EXE npm)
  if(NPM_EXE)
    message(STATUS "docs: installing swagger-ui-dist@5 into ${NPM_PREFIX}")
    file(MAKE_DIRECTORY "${NPM_PREFIX}")
    # Short network time-outs so that a machine without the registry is told so quickly; the
    # cache stays in the build tree so that a fresh machine needs no writable home directory.
    execute_process(
      COMMAND "${NPM_EXE}" install --prefix "${NPM_PREFIX}" --cache "${NPM_PREFIX}/.npm-cache"
              --no-audit --no-fund --no-update-notifier --loglevel=error
              --fetch-timeout=20000 --fetch-retries=1 swagger-ui-dist@5
      WORKING_DIRECTORY "${NPM_PREFIX}"
      RESULT_VARIABLE npm_rc OUTPUT_QUIET ERROR_VARIABLE npm_err TIMEOUT 180)
    if(NOT npm_rc EQUAL 0)
      string(STRIP "${npm_err}" npm_err)
      string(REGEX REPLACE "\n.*" "" npm_err "${npm_err}")  # the first line says enough
      message(STATUS "docs: npm install swagger-ui-dist failed (${npm_rc}); the interactive "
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
