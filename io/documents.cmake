# ROI documents (JSON), statistics (CSV) and the output file writer; pictures (PNG) in
# their own target, the only one here that needs Qt.
find_package(nlohmann_json REQUIRED)

add_library(vantrel_documents
  ${CMAKE_CURRENT_LIST_DIR}/file_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kinetics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roi_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roi_statistics.cpp)
target_include_directories(vantrel_documents PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_documents PUBLIC vantrel_host vantrel_display_text PRIVATE nlohmann_json::nlohmann_json)


find_package(Qt6 REQUIRED COMPONENTS Gui)
add_library(vantrel_pictures ${CMAKE_CURRENT_LIST_DIR}/pictures.cpp)
target_include_directories(vantrel_pictures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_pictures PUBLIC vantrel_documents Qt6::Gui)
