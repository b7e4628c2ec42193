# The texts compiled into the plug-in: the bridge (texts/bridge/*.py joined in
# name order into one module text), the worker scripts (a worker kept as a
# folder, texts/workers/NAME/[0-9]*.py, joined in name order into the one
# worker text NAME) and the data files.
file(GLOB PLIVETFL_BRIDGE_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/texts/bridge/*.py)
list(SORT PLIVETFL_BRIDGE_PARTS)
file(GLOB PLIVETFL_WORKER_TEXTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/texts/workers/*.py ${CMAKE_SOURCE_DIR}/texts/workers/*.ps1)
set(PLIVETFL_JOINED_WORKER_ARGS)
set(PLIVETFL_JOINED_WORKER_PARTS)
file(GLOB worker_folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/texts/workers/*)
list(SORT worker_folders)
foreach(folder IN LISTS worker_folders)
  if(IS_DIRECTORY ${folder})
    get_filename_component(worker ${folder} NAME)
    file(GLOB stages CONFIGURE_DEPENDS ${folder}/[0-9]*.py)
    list(SORT stages)
    list(APPEND PLIVETFL_JOINED_WORKER_ARGS --joined-worker ${worker} ${stages} --end)
    list(APPEND PLIVETFL_JOINED_WORKER_PARTS ${stages})
  endif()
endforeach()
file(GLOB PLIVETFL_DATA_TEXTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/texts/data/*.json ${CMAKE_SOURCE_DIR}/texts/data/*.py)

add_executable(plivetfl_embed ${CMAKE_SOURCE_DIR}/cmake/embed_texts.cpp)

set(PLIVETFL_TEXTS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_texts.cpp)
add_custom_command(
  OUTPUT ${PLIVETFL_TEXTS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND plivetfl_embed ${PLIVETFL_TEXTS_CPP} --version ${PROJECT_VERSION}
          --joined plivetfl_bridge ${PLIVETFL_BRIDGE_PARTS} --end
          ${PLIVETFL_JOINED_WORKER_ARGS}
          --each ${PLIVETFL_WORKER_TEXTS} --end
          --data ${PLIVETFL_DATA_TEXTS} --end
  DEPENDS plivetfl_embed ${PLIVETFL_BRIDGE_PARTS} ${PLIVETFL_JOINED_WORKER_PARTS} ${PLIVETFL_WORKER_TEXTS} ${PLIVETFL_DATA_TEXTS}
  COMMENT "Embedding the bridge, worker and data texts"
  VERBATIM)
