# Files built into the program: the web console served by the management server, and the
# version description that the program reports.
include(${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/console_files.cmake)

rez_console_tree(${CMAKE_BINARY_DIR}/console rez_console_files)
rez_embed_files(TARGET rez_management OUTPUT web_console_files.cpp
  HEADER management/rest_embedded_files.h FUNCTION management::WebConsoleFiles
  BASE ${CMAKE_BINARY_DIR}/console PREFIX rest_server_status FILES ${rez_console_files})

string(TIMESTAMP REZ_BUILD_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_SOURCE_DIR}/src/app/version_info.json.in
  ${CMAKE_BINARY_DIR}/generated/versioninfo.json @ONLY)
rez_embed_files(TARGET rez_app OUTPUT version_info_files.cpp
  HEADER app/product_version.h FUNCTION app::VersionDescriptionFiles
  BASE ${CMAKE_BINARY_DIR}/generated PREFIX "" FILES ${CMAKE_BINARY_DIR}/generated/versioninfo.json)
