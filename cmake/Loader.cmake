# The embedded loader page.
#
# The four files of local/ are compiled into ktl_core, Brotli-compressed, with
# the content-security-policy source of the script's SHA-256 digest computed
# here from the script as embedded. The script names the Pravel origin of this
# build (KTL_PRAVEL_ORIGIN), filled in before it is compressed and hashed.

set(KTL_LOADER_DIR ${CMAKE_SOURCE_DIR}/local)
set(KTL_LOADER_SCRIPT ${CMAKE_BINARY_DIR}/generated/local/loader.js)
configure_file(${KTL_LOADER_DIR}/loader.js ${KTL_LOADER_SCRIPT} @ONLY)

add_executable(ktl_embed_loader ${CMAKE_CURRENT_LIST_DIR}/embed_loader.cpp)
target_link_libraries(ktl_embed_loader PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(KTL_LOADER_SOURCE ${CMAKE_BINARY_DIR}/generated/loader_files.cpp)
set(KTL_WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/128x128.png)
add_custom_command(
  OUTPUT ${KTL_LOADER_SOURCE}
  COMMAND ktl_embed_loader ${KTL_LOADER_SOURCE} ${KTL_WINDOW_ICON}
          /index.html text/html ${KTL_LOADER_DIR}/index.html
          /loader.js text/javascript ${KTL_LOADER_SCRIPT}
          /loader.css text/css ${KTL_LOADER_DIR}/loader.css
          /mark.svg image/svg+xml ${KTL_LOADER_DIR}/mark.svg
  COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${KTL_LOADER_SOURCE}
  DEPENDS ktl_embed_loader ${KTL_LOADER_DIR}/index.html ${KTL_LOADER_SCRIPT}
          ${KTL_LOADER_DIR}/loader.css ${KTL_LOADER_DIR}/mark.svg ${KTL_WINDOW_ICON}
  COMMENT "Embedding the loader page"
  VERBATIM)

add_custom_target(ktl_loader_files DEPENDS ${KTL_LOADER_SOURCE})
# ktl_core is defined later (src/); order its build after the generated table.
cmake_language(DEFER CALL add_dependencies ktl_core ktl_loader_files)
list(APPEND KTL_CORE_GENERATED_SOURCES ${KTL_LOADER_SOURCE})
