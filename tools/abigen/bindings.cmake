# Bindings generated at build time from the ABI texts in contracts/abi (and the creation code in
# contracts/out), one header and one source per contract:
#
#   vyn_bindings(TARGET vyn_contracts_build_bindings NAMESPACE vyn::contracts::build
#                ABI_DIR contracts/abi OUT_DIR contracts/out
#                BIND AccessIndexor Ownable=TradableOwnable ...   bindings (Name or Name=file stem)
#                DATA UserSpace ...                                texts and signatures only
#                BIN BaseContent ...                               contracts whose creation code the package carries
#                RECORDS BaseLibrary.ContentObjectCreated ...)     event records of DATA contracts
#
# The headers are included as "<folder of the calling CMakeLists>/<Name>.hpp". A text missing from ABI_DIR
# leaves its contract out (with a note); a missing compiled contract leaves out its creation code.
function(vyn_bindings)
  cmake_parse_arguments(B "" "TARGET;NAMESPACE;ABI_DIR;OUT_DIR" "BIND;DATA;BIN;RECORDS" ${ARGN})
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen}/${dir})
  set(srcs)
  # A text or compiled contract added later changes what is generated: configure again when one appears.
  foreach(d ${B_ABI_DIR} ${B_OUT_DIR})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${d})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d})
    endif()
  endforeach()
  foreach(kind BIND DATA)
    foreach(entry ${B_${kind}})
      string(REPLACE "=" ";" parts "${entry}")
      list(GET parts 0 name)
      list(LENGTH parts n)
      set(stem ${name})
      if(n GREATER 1)
        list(GET parts 1 stem)
      endif()
      set(abi ${CMAKE_SOURCE_DIR}/${B_ABI_DIR}/${stem}.json)
      if(NOT EXISTS ${abi})
        message(STATUS "bindings: ${B_ABI_DIR}/${stem}.json is missing: no ${B_NAMESPACE}::${name}")
        continue()
      endif()
      set(args --abi ${abi} --type ${name} --namespace ${B_NAMESPACE} --origin ${B_ABI_DIR}/${stem}.json
          --header ${gen}/${dir}/${name}.hpp --source ${gen}/${dir}/${name}.cpp --include ${dir}/${name}.hpp)
      set(deps ${abi})
      set(artifact ${CMAKE_SOURCE_DIR}/${B_OUT_DIR}/${stem}.json)
      if(name IN_LIST B_BIN AND EXISTS ${artifact})
        list(APPEND args --artifact ${artifact})
        list(APPEND deps ${artifact})
      endif()
      if(kind STREQUAL "DATA")
        list(APPEND args --data-only)
        foreach(r ${B_RECORDS})
          if(r MATCHES "^${name}\\.(.+)$")
            list(APPEND args --record ${CMAKE_MATCH_1})
          endif()
        endforeach()
      endif()
      add_custom_command(
        OUTPUT ${gen}/${dir}/${name}.hpp ${gen}/${dir}/${name}.cpp
        COMMAND $<TARGET_FILE:abigen> ${args}
        DEPENDS abigen ${deps}
        COMMENT "Generating the binding of ${B_NAMESPACE}::${name}"
        VERBATIM)
      list(APPEND srcs ${gen}/${dir}/${name}.cpp)
    endforeach()
  endforeach()
  if(srcs)
    add_library(${B_TARGET} STATIC ${srcs})
    # The generated units share their headers and most template instances: compile them in small batches.
    set_target_properties(${B_TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
    target_include_directories(${B_TARGET} PUBLIC ${CMAKE_SOURCE_DIR} ${gen})
    target_link_libraries(${B_TARGET} PUBLIC eth_abi_bind eth_common)
  else()
    add_library(${B_TARGET} INTERFACE)
  endif()
endfunction()
