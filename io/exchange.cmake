# ROI exchange with other tools: DICOM RT Structure Sets (GDCM) and ImageJ ROI sets.
find_package(PkgConfig REQUIRED)
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip)

add_library(vantrel_exchange
  ${CMAKE_CURRENT_LIST_DIR}/imagej_roiset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roi_formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roi_outline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtstruct.cpp)
target_include_directories(vantrel_exchange PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_exchange PUBLIC vantrel_documents PRIVATE gdcmMSFF PkgConfig::libzip)
