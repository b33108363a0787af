# rez_console_tree(DIR OUT_VAR)
# Lays out the web console's file tree in DIR and sets OUT_VAR to its files: the console's own
# files from web/, the third-party scripts, reset and fonts from the npm packages that
# scripts/setup.sh installs (package-lock.json pins them), the settings script made from the
# build settings, and a root certificate from Debian's ca-certificates.
# The console's settings (support link, enterprise Channel API host, network domain suffixes)
# are the build settings of CMakeLists.txt.

function(rez_console_copy source target)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "Console file ${source} is missing; run scripts/setup.sh")
  endif()
  configure_file("${source}" "${target}" COPYONLY)
endfunction()

function(rez_console_tree dir out_var)
  set(npm ${CMAKE_SOURCE_DIR}/node_modules)
  set(files "")

  file(GLOB_RECURSE own RELATIVE ${CMAKE_SOURCE_DIR}/web CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
  list(REMOVE_ITEM own css/styles.css)
  foreach(name IN LISTS own)
    rez_console_copy(${CMAKE_SOURCE_DIR}/web/${name} ${dir}/${name})
    list(APPEND files ${dir}/${name})
  endforeach()

  # One stylesheet: the reset first, then the console's own rules.
  set(reset ${npm}/modern-normalize/modern-normalize.css)
  set(own_css ${CMAKE_SOURCE_DIR}/web/css/styles.css)
  foreach(part IN ITEMS ${reset} ${own_css})
    if(NOT EXISTS ${part})
      message(FATAL_ERROR "Console file ${part} is missing; run scripts/setup.sh")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
  endforeach()
  file(READ ${reset} reset_text)
  file(READ ${own_css} own_text)
  set(css "${reset_text}\n${own_text}")
  set(previous "")
  if(EXISTS ${dir}/css/styles.css)
    file(READ ${dir}/css/styles.css previous)
  endif()
  if(NOT previous STREQUAL css)
    file(WRITE ${dir}/css/styles.css "${css}")
  endif()
  list(APPEND files ${dir}/css/styles.css)

  set(copies
    "jquery/dist/jquery.min.js|js/jquery.min.js"
    "jsrender/jsrender.min.js|js/jsrender.min.js"
    "jsviews/jsviews.min.js|js/jsviews.min.js")
  # Inter's Latin subset keeps the first load small; every weight, italic and variable file.
  file(GLOB inter RELATIVE "${npm}/inter-ui/Inter (web latin)" "${npm}/inter-ui/Inter (web latin)/*.woff*")
  if(NOT inter)
    message(FATAL_ERROR "The Inter font package is missing; run scripts/setup.sh")
  endif()
  foreach(name IN LISTS inter)
    list(APPEND copies "inter-ui/Inter (web latin)/${name}|css/${name}")
  endforeach()
  foreach(style IN ITEMS Regular Bold Italic BoldItalic)
    string(TOLOWER ${style} lower)
    foreach(ext IN ITEMS woff woff2)
      list(APPEND copies "hack-font/build/web/fonts/hack-${lower}-subset.${ext}|css/Hack-${style}.${ext}")
    endforeach()
  endforeach()
  # The handwriting face of the empty page.
  foreach(ext IN ITEMS woff woff2)
    list(APPEND copies
      "@fontsource/permanent-marker/files/permanent-marker-latin-400-normal.${ext}|css/BoardMarker.${ext}")
  endforeach()
  foreach(pair IN LISTS copies)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    rez_console_copy("${npm}/${from}" "${dir}/${to}")
    list(APPEND files "${dir}/${to}")
  endforeach()

  rez_console_copy(${REZ_ROOT_CERTIFICATE} "${dir}/js/DigiCert Global Root G2.crt")
  list(APPEND files "${dir}/js/DigiCert Global Root G2.crt")

  string(REPLACE ";" "\", \"" REZ_NETWORK_DOMAIN_SUFFIXES_JS "${REZ_NETWORK_DOMAIN_SUFFIXES}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/console_settings.js.in ${dir}/js/settings.js @ONLY)
  list(APPEND files ${dir}/js/settings.js)

  set(${out_var} ${files} PARENT_SCOPE)
endfunction()
