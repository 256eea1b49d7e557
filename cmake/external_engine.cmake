# The engine's targets taken from an installed engine (ZEL_ENGINE_ROOT)
# instead of engine/: zel_headers, zel and zel_kov, as the deliverables link
# them, and zel_host when the installation has one (the bridge's tests that
# run inside an engine process need it).  Nothing of engine/ is built.
find_path(ZEL_ENGINE_INCLUDE_DIR zel/zel_kov.h
  PATHS ${ZEL_ENGINE_ROOT}/include NO_DEFAULT_PATH)
find_library(ZEL_ENGINE_LIBZEL zel
  PATHS ${ZEL_ENGINE_ROOT}/lib ${ZEL_ENGINE_ROOT}/lib64 NO_DEFAULT_PATH)
find_library(ZEL_ENGINE_LIBZEL_KOV zel_kov
  PATHS ${ZEL_ENGINE_ROOT}/lib ${ZEL_ENGINE_ROOT}/lib64 NO_DEFAULT_PATH)
if(NOT ZEL_ENGINE_INCLUDE_DIR OR NOT ZEL_ENGINE_LIBZEL OR NOT ZEL_ENGINE_LIBZEL_KOV)
  message(FATAL_ERROR "ZEL_ENGINE_ROOT=${ZEL_ENGINE_ROOT} holds no engine: it needs "
                      "include/zel/zel_kov.h, lib/libzel.so and lib/libzel_kov.so")
endif()
message(STATUS "Engine: ${ZEL_ENGINE_LIBZEL}, ${ZEL_ENGINE_LIBZEL_KOV}")
# Installed programs run on this engine where it is.
get_filename_component(engine_lib_dir ${ZEL_ENGINE_LIBZEL_KOV} DIRECTORY)
list(APPEND CMAKE_INSTALL_RPATH ${engine_lib_dir})

add_library(zel_headers INTERFACE)
target_include_directories(zel_headers INTERFACE ${ZEL_ENGINE_INCLUDE_DIR})
add_library(zel SHARED IMPORTED GLOBAL)
set_target_properties(zel PROPERTIES IMPORTED_LOCATION ${ZEL_ENGINE_LIBZEL})
target_link_libraries(zel INTERFACE zel_headers)
add_library(zel_kov SHARED IMPORTED GLOBAL)
set_target_properties(zel_kov PROPERTIES IMPORTED_LOCATION ${ZEL_ENGINE_LIBZEL_KOV})
target_link_libraries(zel_kov INTERFACE zel_headers)

if(EXISTS ${ZEL_ENGINE_ROOT}/bin/zel_host)
  add_executable(zel_host IMPORTED GLOBAL)
  set_target_properties(zel_host PROPERTIES IMPORTED_LOCATION ${ZEL_ENGINE_ROOT}/bin/zel_host)
endif()
