# Cue engine: cue selection loop and player slot rotation.
add_library(vt_cue STATIC ${CMAKE_CURRENT_LIST_DIR}/image.cpp)
target_link_libraries(vt_cue PUBLIC vt_defines vt_io vt_players vt_media_resolve)
