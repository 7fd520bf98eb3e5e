# DICOM series loading, the built-in phantom and writing a series as DICOM files.
# GDCMConfig checks that GDCM's command-line tools exist and prints a warning per missing
# tool; scripts/install-deps.sh installs them (libgdcm-tools), though only the libraries are used.
find_package(GDCM REQUIRED)

add_library(vantrel_io
  ${CMAKE_CURRENT_LIST_DIR}/dicom_series.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/moments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/ordering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/pixels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/sandbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom/listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dicom_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phantom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secondary_capture.cpp)
target_include_directories(vantrel_io PUBLIC ${PROJECT_SOURCE_DIR})
find_package(ZLIB REQUIRED)
target_link_libraries(vantrel_io PUBLIC vantrel_host vantrel_display_text PRIVATE gdcmMSFF ZLIB::ZLIB)
