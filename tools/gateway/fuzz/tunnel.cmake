# libFuzzer targets for the tunnel side's readers (built in the fuzz preset
# only), with seed corpora in corpus/<name>/ beside this file. Included from
# tools/gateway/CMakeLists.txt; the same parsers run over truncations and
# bit flips of good messages in the gateway.sim.tunnel tests.
function(pelk_gateway_tunnel_fuzzers)
  # pelk_fuzzer finds the corpus beside the calling folder: within this
  # function that is the folder of this file.
  set(CMAKE_CURRENT_SOURCE_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  foreach(name tunnel_frame_fuzzer tunnel_datagram_fuzzer tunnel_dhcp_fuzzer
               tunnel_control_fuzzer tunnel_coalesce_fuzzer)
    pelk_fuzzer(${name}
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp
      LIBS pelk_gateway_sim)
  endforeach()
endfunction()
pelk_gateway_tunnel_fuzzers()
