# Installs the browser tests' npm modules from the lock file with `npm ci`, unless the modules
# in place were installed from the same lock file. Run as: cmake -DNPM=... -DDIR=... -P this
set(lock ${DIR}/package-lock.json)
set(stamp ${DIR}/node_modules/.installed-lock.json)
if(EXISTS ${stamp})
  file(SHA256 ${lock} wanted)
  file(SHA256 ${stamp} installed)
  if(wanted STREQUAL installed)
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR}: ${result}")
endif()
file(COPY_FILE ${lock} ${stamp})
