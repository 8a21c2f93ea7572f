# Players: the fade engine and system timer, the still-image player, the video player.
add_library(vt_players STATIC
  ${CMAKE_CURRENT_LIST_DIR}/time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/newnewvideo.cpp)
target_link_libraries(vt_players PUBLIC vt_defines vt_omx vt_io vt_monitor_status)
