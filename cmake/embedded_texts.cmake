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

# Download places and pins of the workers' models. The development build uses the
# simulated hub's (devhost/components/make_hub.py); a release build sets the real
# ones. An empty pin makes the worker refuse that download.
set(PLIVETFL_ACESTEP_REPO "plivetfl-sim/Ace-Step1.5" CACHE STRING "ACE-Step 1.5 model repository")
set(PLIVETFL_ACESTEP_REVISION "5e1f0a7c3b2d4e6f8091a2b3c4d5e6f708192a3b" CACHE STRING "its pinned revision")
set(PLIVETFL_GENRE_CHECKPOINT_REPO "plivetfl-sim/music_audioset_epoch_15_esc_90.14" CACHE STRING
    "LAION CLAP music checkpoint repository")
set(PLIVETFL_GENRE_CHECKPOINT_REVISION "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678" CACHE STRING "its pinned revision")
set(PLIVETFL_GENRE_CHECKPOINT_SHA256 "929f09b8140959d4f38ff9ff55cd74a8d8f764c6d902fc48f75ff9fcb8f5a1f8" CACHE STRING
    "the checkpoint's SHA-256")
set(PLIVETFL_GENRE_CONFIG_REPO "plivetfl-sim/larger_clap_music" CACHE STRING "CLAP config and tokenizer repository")
set(PLIVETFL_GENRE_CONFIG_REVISION "0f1e2d3c4b5a69788796a5b4c3d2e1f001122334" CACHE STRING "its pinned revision")
# The component setup's download places and pins; unknown here, so empty: a
# step whose pin is empty fails before it downloads anything.
foreach(setting UV_URL UV_SHA256 PACKAGE_INDEX TORCH_INDEX_CU128 TORCH_INDEX_CU126 TORCH_INDEX_CPU
        ACESTEP_ARCHIVE_URL ACESTEP_COMMIT ACESTEP_SHA256)
  set(PLIVETFL_${setting} "" CACHE STRING "component setup: ${setting}")
endforeach()
set(PLIVETFL_WORKER_SETTINGS)
foreach(setting ACESTEP_REPO ACESTEP_REVISION GENRE_CHECKPOINT_REPO GENRE_CHECKPOINT_REVISION
        GENRE_CHECKPOINT_SHA256 GENRE_CONFIG_REPO GENRE_CONFIG_REVISION
        UV_URL UV_SHA256 PACKAGE_INDEX TORCH_INDEX_CU128 TORCH_INDEX_CU126 TORCH_INDEX_CPU
        ACESTEP_ARCHIVE_URL ACESTEP_COMMIT ACESTEP_SHA256)
  list(APPEND PLIVETFL_WORKER_SETTINGS --set PLIVETFL_${setting}=${PLIVETFL_${setting}})
endforeach()

set(PLIVETFL_TEXTS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_texts.cpp)
add_custom_command(
  OUTPUT ${PLIVETFL_TEXTS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND plivetfl_embed ${PLIVETFL_TEXTS_CPP} --version ${PROJECT_VERSION} ${PLIVETFL_WORKER_SETTINGS}
          --joined plivetfl_bridge ${PLIVETFL_BRIDGE_PARTS} --end
          ${PLIVETFL_JOINED_WORKER_ARGS}
          --each ${PLIVETFL_WORKER_TEXTS} --end
          --data ${PLIVETFL_DATA_TEXTS} --end
  DEPENDS plivetfl_embed ${PLIVETFL_BRIDGE_PARTS} ${PLIVETFL_JOINED_WORKER_PARTS} ${PLIVETFL_WORKER_TEXTS} ${PLIVETFL_DATA_TEXTS}
  COMMENT "Embedding the bridge, worker and data texts"
  VERBATIM)
