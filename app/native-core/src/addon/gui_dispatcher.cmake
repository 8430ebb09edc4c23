# The user-interface message dispatcher. No Node headers, so that it and its
# tests are built also without the add-on (the sanitizer builds).
# Included from app/native-core/CMakeLists.txt once the engine exists.
find_package(nlohmann_json 3 REQUIRED)

set(GUI_DISPATCHER_DIR ${CMAKE_CURRENT_LIST_DIR})

# Reading messages and choosing the operation: nothing but the logger.
add_library(orvelo_gui_dispatcher STATIC
  ${GUI_DISPATCHER_DIR}/gui_message.cpp
  ${GUI_DISPATCHER_DIR}/gui_dispatcher.cpp
)
target_include_directories(orvelo_gui_dispatcher PUBLIC ${GUI_DISPATCHER_DIR}/..)
target_link_libraries(orvelo_gui_dispatcher PUBLIC orvelo_common PRIVATE nlohmann_json::nlohmann_json)

# The operations on the engine, the store and the busy-lamp list.
add_library(orvelo_gui_engine STATIC ${GUI_DISPATCHER_DIR}/gui_engine_operations.cpp)
target_link_libraries(orvelo_gui_engine PUBLIC orvelo_gui_dispatcher orvelo_engine orvelo_store)

add_subdirectory(${GUI_DISPATCHER_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/gui_dispatcher_tests)
