# The spill, its key-index blocks and the spill file writer live in spill/.
file(GLOB velk_table_spill_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/spill/*.cc)
target_sources(velk_table PRIVATE ${velk_table_spill_srcs})
