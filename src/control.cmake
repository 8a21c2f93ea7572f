# Control core: DMX frame reception and decoding, GPIO lines, and the player executable.
add_library(vt_control STATIC ${CMAKE_CURRENT_LIST_DIR}/spi.cpp ${CMAKE_CURRENT_LIST_DIR}/gpio.cpp)
target_link_libraries(vt_control PUBLIC vt_defines vt_io)

add_executable(vistrane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vistrane PRIVATE vt_control vt_host vt_players vt_cue vt_overlay vt_dmxnet vt_monitor vt_monitor_publisher
  vt_watchdog)
