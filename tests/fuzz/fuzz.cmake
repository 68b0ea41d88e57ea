# libFuzzer targets: tests/fuzz/fuzz_<name>.cpp -> fuzz_<name>. Included from the top-level
# CMakeLists.txt when QUILLON_FUZZ is on (the generated web assets are only visible there).
#
# The agent sources the targets reach are compiled into one library of their own, so a
# fuzz-only build compiles only what the targets need, not the whole agent. A build that also
# makes the unit tests (QUILLON_TESTS) compiles the whole agent anyway: the targets link it
# instead, so no source is compiled twice.
if(QUILLON_TESTS)
  set(QUILLON_FUZZ_PARTS quillon_agent)
else()
set(QUILLON_FUZZ_PARTS quillon_fuzz_parts)
add_library(quillon_fuzz_parts STATIC
  ${CMAKE_SOURCE_DIR}/src/parts/config.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/errors.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/manifest.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/program_id.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/system_info.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/api/agent_api.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/api/device.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/api/get_local_state.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/cc/program_logs/log_positions.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/cc/wireguard/wireguard.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/deploy/archive_library.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/deploy/bundle_download.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/deploy/disk_room.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/deploy/staged_bundle.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/deploy/zip_extract.cpp
  ${CMAKE_SOURCE_DIR}/src/parts/deploy/zip_layout.cpp
  ${CMAKE_SOURCE_DIR}/src/channel_manager/api.cpp
  ${CMAKE_SOURCE_DIR}/src/web_server/http1.cpp
  ${CMAKE_SOURCE_DIR}/src/web_server/http2.cpp
  ${CMAKE_SOURCE_DIR}/src/web_server/routes.cpp
  ${CMAKE_SOURCE_DIR}/src/web_server/server.cpp
  ${QUILLON_WEB_CPP})
target_include_directories(quillon_fuzz_parts PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quillon_fuzz_parts PRIVATE ${QUILLON_WARNINGS})
target_link_libraries(quillon_fuzz_parts PUBLIC
  quillon_docker quillon_net yaml-cpp nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS} PkgConfig::NGHTTP2)
target_include_directories(quillon_fuzz_parts PUBLIC ${LibArchive_INCLUDE_DIRS})
endif()

add_custom_target(fuzz_all)
file(GLOB QUILLON_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
foreach(src IN LISTS QUILLON_FUZZ_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Targets of the lower layers link only those, so they are ready early in a build.
  if(name MATCHES "^fuzz_(base64|rfc3339)$")
    target_link_libraries(${name} PRIVATE quillon_util)
  elseif(name MATCHES "^fuzz_docker_")
    target_link_libraries(${name} PRIVATE quillon_docker)
  else()
    target_link_libraries(${name} PRIVATE ${QUILLON_FUZZ_PARTS})
  endif()
  add_dependencies(fuzz_all ${name})
endforeach()

# The command dispatcher is fuzzed with recording stand-ins for the command handlers
# (defined in the target), so it gets the dispatcher and envelope sources alone.
if(TARGET fuzz_envelope_dispatch)
  target_sources(fuzz_envelope_dispatch PRIVATE
    ${CMAKE_SOURCE_DIR}/src/parts/cc/dispatch.cpp
    ${CMAKE_SOURCE_DIR}/src/parts/cc/cc_handler/envelope.cpp)
endif()
