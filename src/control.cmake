# Control core: DMX frame reception and decoding, GPIO lines, and the player executable.
add_library(vt_control STATIC ${CMAKE_CURRENT_LIST_DIR}/spi.cpp ${CMAKE_CURRENT_LIST_DIR}/gpio.cpp)
target_link_libraries(vt_control PUBLIC vt_defines vt_io)

add_executable(vistrane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vistrane PRIVATE vt_control vt_host)
# The system timer lives with the players; build it here while that library is not there yet.
if(TARGET vt_players)
  target_link_libraries(vistrane PRIVATE vt_players)
else()
  target_sources(vistrane PRIVATE ${CMAKE_CURRENT_LIST_DIR}/time.cpp)
endif()
# Display threads and network sources join the start-up as their libraries appear (the display
# threads need the compositor too).
if(TARGET vt_cue AND TARGET vt_dispmanx)
  target_link_libraries(vistrane PRIVATE vt_cue)
  target_compile_definitions(vistrane PRIVATE VT_HAVE_CUE)
endif()
if(TARGET vt_overlay AND TARGET vt_dispmanx)
  target_link_libraries(vistrane PRIVATE vt_overlay)
  target_compile_definitions(vistrane PRIVATE VT_HAVE_OVERLAY)
endif()
if(TARGET vt_dmxnet)
  target_link_libraries(vistrane PRIVATE vt_dmxnet)
  target_compile_definitions(vistrane PRIVATE VT_HAVE_DMXNET)
endif()
