# The package's identity and its control template. The package's name, version, maintainer and summary are read
# from the application context's package information, so the package never names another version than the
# program it carries.
set(context_dir ${CMAKE_CURRENT_SOURCE_DIR}/context)
file(READ ${context_dir}/app_context.hpp context_hpp)
file(READ ${context_dir}/app_context.cpp context_cpp)
string(REGEX MATCH "IDENTIFIER = \"([^\"]+)\"" found "${context_hpp}")
set(PELLAX_IDENTIFIER ${CMAKE_MATCH_1})
string(REGEX MATCH "PACKAGE_VERSION = \"([^\"]+)\"" found "${context_hpp}")
set(PELLAX_PACKAGE_VERSION ${CMAKE_MATCH_1})
# ctx.package_info = {PRODUCT_NAME, *version, "authors", "description", "package name"};
string(REGEX MATCH "package_info = {[^,]+,[^,]+,[ \t\r\n]*\"([^\"]*)\",[ \t\r\n]*\"([^\"]*)\",[ \t\r\n]*\"([^\"]*)\"}"
       found "${context_cpp}")
set(PELLAX_PACKAGE_AUTHORS "${CMAKE_MATCH_1}")
set(PELLAX_PACKAGE_DESCRIPTION "${CMAKE_MATCH_2}")
set(PELLAX_PACKAGE_NAME "${CMAKE_MATCH_3}")
string(REPLACE "\\u2014" "—" PELLAX_PACKAGE_DESCRIPTION "${PELLAX_PACKAGE_DESCRIPTION}")
# The maker's web site has one source, the page's product constants.
file(READ ${CMAKE_SOURCE_DIR}/web/src/lib/product.ts product_ts)
string(REGEX MATCH "MAKER_SITE_URL = '([^']+)'" found "${product_ts}")
set(PELLAX_WEB_SITE_URL "${CMAKE_MATCH_1}")

if(NOT PELLAX_IDENTIFIER OR NOT PELLAX_PACKAGE_VERSION OR NOT PELLAX_PACKAGE_NAME OR NOT PELLAX_WEB_SITE_URL
   OR PELLAX_PACKAGE_DESCRIPTION MATCHES "\\\\")
  message(WARNING "packaging: the package information in desktop/context/ was not understood; no package control file")
else()
  if(NOT PELLAX_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
    message(WARNING "packaging: the program's package version ${PELLAX_PACKAGE_VERSION} differs from the project's ${PROJECT_VERSION}")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/control.in ${CMAKE_BINARY_DIR}/packaging/control @ONLY)
endif()
