# grenfa_add_fuzz_target(<name> [MODEL] [TESTMODEL] [SOURCES ...] [INCLUDES ...] [CORPUS dir])
# A fuzz target over the media services library built from its own sources, so
# that they are instrumented (each is compiled once for all targets): fuzz.cpp (which
# may take GrenfaFuzz.h), the base and service sources and SOURCES; MODEL adds the
# data model's sources and generated classes, TESTMODEL the test model's classes.
# Nothing is declared where the library is not built.
function(grenfa_add_fuzz_target name)
  cmake_parse_arguments(G "MODEL;TESTMODEL" "CORPUS" "SOURCES;INCLUDES" ${ARGN})
  get_property(grenfa_sources GLOBAL PROPERTY GRENFA_SOURCES)
  get_property(service_sources GLOBAL PROPERTY GRENFA_SERVICE_SOURCES)
  if(NOT grenfa_sources OR NOT service_sources)
    return()
  endif()
  set(infra ${PROJECT_SOURCE_DIR}/mediaservices/infra)
  set(sources fuzz.cpp ${grenfa_sources} ${service_sources})
  set(includes ${CMAKE_CURRENT_FUNCTION_LIST_DIR} ${infra}/include ${infra}/service/include ${infra}/model/include
      ${G_INCLUDES})
  if(G_MODEL)
    get_property(model_sources GLOBAL PROPERTY GRENFA_MODEL_SOURCES)
    get_property(model_includes GLOBAL PROPERTY GRENFA_MODEL_INCLUDES)
    if(NOT model_sources)
      return()
    endif()
    list(APPEND sources ${model_sources})
    list(APPEND includes ${model_includes})
  endif()
  set(depends)
  if(G_MODEL)
    list(APPEND depends grenfa_model_generated)
  endif()
  if(G_TESTMODEL)
    # Generated once, by the first target that asks, and compiled once for all of them.
    if(NOT TARGET grenfa_fuzz_testmodel)
      set(testmodel_sources)
      qmx_yang_generate(${infra}/model/tests/testmodel.json ${CMAKE_CURRENT_BINARY_DIR}/generated
        testmodel_sources)
      add_custom_target(grenfa_fuzz_testmodel DEPENDS ${testmodel_sources})
      set_property(GLOBAL PROPERTY GRENFA_FUZZ_TESTMODEL_SOURCES ${testmodel_sources})
      set_property(GLOBAL PROPERTY GRENFA_FUZZ_TESTMODEL_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
    endif()
    get_property(testmodel_sources GLOBAL PROPERTY GRENFA_FUZZ_TESTMODEL_SOURCES)
    get_property(testmodel_dir GLOBAL PROPERTY GRENFA_FUZZ_TESTMODEL_DIR)
    list(APPEND sources ${testmodel_sources})
    list(APPEND includes ${testmodel_dir})
    list(APPEND depends grenfa_fuzz_testmodel)
  endif()
  set(corpus)
  if(G_CORPUS)
    set(corpus CORPUS ${G_CORPUS})
  endif()
  find_package(Qt5 REQUIRED COMPONENTS Core Network)
  find_package(ZLIB REQUIRED)
  add_fuzz_target(${name}
    SOURCES ${sources} ${G_SOURCES}
    INCLUDES ${includes}
    LIBS Qt5::Core Qt5::Network win32 OpenSSL::Crypto ZLIB::ZLIB
    DEPENDS ${depends}
    ${corpus})
endfunction()
