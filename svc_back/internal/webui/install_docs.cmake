# Lays out the documentation directory of the installation (run by the build):
#   SRC        docs_site of the source tree (app/, swagger-ui/, openapi-hw-v1.yaml)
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
    execute_process(
      COMMAND "${NPM_EXE}" install --prefix "${NPM_PREFIX}" --no-audit --no-fund
              --loglevel=error swagger-ui-dist@5
      RESULT_VARIABLE npm_rc OUTPUT_QUIET ERROR_VARIABLE npm_err TIMEOUT 300)
    if(NOT npm_rc EQUAL 0)
      message(STATUS "docs: npm install swagger-ui-dist failed (${npm_rc}); skipped: ${npm_err}")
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
