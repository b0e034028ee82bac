# Installs the client's packages when they are missing or older than the lockfile, then builds
# the client into OUT_DIR. Run with -DNPM=... -DUI_DIR=... -DOUT_DIR=...
set(stamp ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${stamp} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${stamp})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
endif()
execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${rc})")
endif()
