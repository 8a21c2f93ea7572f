# Overlay layers: image buffers, PNG overlay, colour wash and dimmer with their update loop.
add_library(vt_overlay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/png_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_variant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dim_color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dim_color720.cpp)
target_link_libraries(vt_overlay PUBLIC vt_defines vt_io vt_dispmanx vt_monitor_status vt_media_resolve PkgConfig::LIBPNG)
