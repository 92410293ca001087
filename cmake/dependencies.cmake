# Every third-party piece the build uses, found in one place. tools/setup.sh
# installs them: Debian packages, the npm packages, and the ONNX Runtime C headers.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)

find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY NAMES libstemmer.a stemmer REQUIRED)
add_library(vesk_stemmer INTERFACE)
target_include_directories(vesk_stemmer SYSTEM INTERFACE ${STEMMER_INCLUDE_DIR})
target_link_libraries(vesk_stemmer INTERFACE ${STEMMER_LIBRARY})

find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_LIBRARY NAMES libutf8proc.a utf8proc REQUIRED)
add_library(vesk_utf8proc INTERFACE)
target_include_directories(vesk_utf8proc SYSTEM INTERFACE ${UTF8PROC_INCLUDE_DIR})
target_link_libraries(vesk_utf8proc INTERFACE ${UTF8PROC_LIBRARY})
target_compile_definitions(vesk_utf8proc INTERFACE UTF8PROC_STATIC)

# ONNX Runtime: C API headers extracted by tools/fetch_onnxruntime_headers.sh; the
# shared library from the onnxruntime-node npm package, copied next to our binaries
# and loaded at run time with dlopen.
set(VESK_ORT_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime/include CACHE PATH "ONNX Runtime C API headers")
set(VESK_ORT_LIBRARY ${CMAKE_SOURCE_DIR}/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1
    CACHE FILEPATH "ONNX Runtime shared library")
if(NOT EXISTS ${VESK_ORT_INCLUDE_DIR}/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers missing in ${VESK_ORT_INCLUDE_DIR}: run tools/setup.sh")
endif()
if(NOT EXISTS ${VESK_ORT_LIBRARY})
  message(FATAL_ERROR "ONNX Runtime library missing at ${VESK_ORT_LIBRARY}: run tools/setup.sh")
endif()
add_library(vesk_ort_headers INTERFACE)
target_include_directories(vesk_ort_headers SYSTEM INTERFACE ${VESK_ORT_INCLUDE_DIR})
add_custom_command(OUTPUT ${VESK_OUTPUT_DIR}/libonnxruntime.so.1
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_OUTPUT_DIR}
                   COMMAND ${CMAKE_COMMAND} -E copy ${VESK_ORT_LIBRARY} ${VESK_OUTPUT_DIR}/libonnxruntime.so.1
                   DEPENDS ${VESK_ORT_LIBRARY})
add_custom_target(vesk_ort_runtime DEPENDS ${VESK_OUTPUT_DIR}/libonnxruntime.so.1)

# Node-API headers of the Node.js that builds us.
if(VESK_BUILD_ADDON)
  find_program(NODE_EXECUTABLE node REQUIRED)
  execute_process(COMMAND ${NODE_EXECUTABLE} -p "require('path').resolve(process.execPath, '../../include/node')"
                  OUTPUT_VARIABLE NODE_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS ${NODE_INCLUDE_DIR}/node_api.h)
    set(NODE_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/node_modules/node-api-headers/include)
  endif()
  if(NOT EXISTS ${NODE_INCLUDE_DIR}/node_api.h)
    message(FATAL_ERROR "node_api.h not found")
  endif()
endif()

if(VESK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The ONNX schema (Debian's libonnx-dev ships onnx.proto) compiled for the protobuf
# lite runtime at build time: model/ reads and edits graphs with it. The runtime is the
# static, position-independent build of tools/build_protobuf_lite.sh when it is there
# (the shipped module then needs no libprotobuf), else the system's shared library.
find_package(Protobuf REQUIRED)
set(VESK_PROTOBUF_LITE_DIR ${CMAKE_SOURCE_DIR}/third_party/protobuf-lite)
if(EXISTS ${VESK_PROTOBUF_LITE_DIR}/lib/libprotobuf-lite.a)
  add_library(vesk_protobuf_lite STATIC IMPORTED)
  set_target_properties(vesk_protobuf_lite PROPERTIES IMPORTED_LOCATION ${VESK_PROTOBUF_LITE_DIR}/lib/libprotobuf-lite.a)
  target_include_directories(vesk_protobuf_lite SYSTEM BEFORE INTERFACE ${VESK_PROTOBUF_LITE_DIR}/include)
  target_link_libraries(vesk_protobuf_lite INTERFACE Threads::Threads)
else()
  add_library(vesk_protobuf_lite INTERFACE)
  target_link_libraries(vesk_protobuf_lite INTERFACE protobuf::libprotobuf-lite)
endif()
find_path(VESK_ONNX_PROTO_ROOT onnx/onnx.proto PATHS /usr/include REQUIRED)
set(VESK_ONNX_SCHEMA_DIR ${CMAKE_BINARY_DIR}/onnx_schema)
add_custom_command(OUTPUT ${VESK_ONNX_SCHEMA_DIR}/onnx/onnx.pb.cc ${VESK_ONNX_SCHEMA_DIR}/onnx/onnx.pb.h
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_ONNX_SCHEMA_DIR}
                   COMMAND protobuf::protoc --proto_path=${VESK_ONNX_PROTO_ROOT} --cpp_out=${VESK_ONNX_SCHEMA_DIR}
                           ${VESK_ONNX_PROTO_ROOT}/onnx/onnx.proto
                   DEPENDS ${VESK_ONNX_PROTO_ROOT}/onnx/onnx.proto
                   VERBATIM)
add_library(vesk_onnx_schema STATIC ${VESK_ONNX_SCHEMA_DIR}/onnx/onnx.pb.cc)
target_compile_options(vesk_onnx_schema PRIVATE -w)
target_include_directories(vesk_onnx_schema SYSTEM BEFORE PUBLIC ${VESK_ONNX_SCHEMA_DIR})
target_link_libraries(vesk_onnx_schema PUBLIC vesk_protobuf_lite)
