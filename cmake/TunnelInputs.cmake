# The Psiphon base configuration and the two server lists the program carries. An operator names
# real files with VELMO_PSIPHON_CONFIG, VELMO_PSIPHON_SERVER_LIST and VELMO_ROUTE_SERVER_LIST;
# otherwise development values of the same forms are generated here. They are marked
# DEVELOPMENT-ONLY, name only .invalid hosts, and their server entries point at 127.0.0.1, so a
# development build never reaches anybody's server.

set(VELMO_TUNNEL_INPUTS_DIR ${CMAKE_BINARY_DIR}/generated/tunnel-inputs)

# One encoded server entry: hex of "<ip> <port> <secret> <certificate> <json>".
function(velmo_dev_server_entry out ip port tag)
  set(json "{\"developmentOnly\":true,\"ipAddress\":\"${ip}\",\"region\":\"ZZ\",\"sshPort\":${port},\"tag\":\"${tag}\"}")
  string(HEX "${ip} ${port} 00000000000000000000000000000000 DEVELOPMENT-ONLY ${json}" hex)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

function(velmo_dev_tunnel_inputs)
  # Opaque Base64-looking values of the documented lengths.
  string(REPEAT "REVWRUxPUE1FTlQtT05MWS1OT1QtQS1LRVk" 40 filler)
  string(SUBSTRING "${filler}" 0 732 listKey)
  string(REPEAT "REVWRUxPUE1FTlQtT05MWS1QQVJBTUVURVJT" 300 params)
  string(SUBSTRING "${params}" 0 10456 params)
  set(rsl "")
  foreach(u
      aHR0cHM6Ly9wc2lwaG9uLWRldi52ZWxtby5pbnZhbGlkL0RFVkVMT1BNRU5ULU9OTFkvc2VydmVyLWxpc3QtMT94eHh4eHh4eHh4
      aHR0cHM6Ly9wc2lwaG9uLWRldi52ZWxtby5pbnZhbGlkL0RFVkVMT1BNRU5ULU9OTFkvc2VydmVyLWxpc3QtMj94eHh4eHh4eHh4
      aHR0cHM6Ly9wc2lwaG9uLWRldi52ZWxtby5pbnZhbGlkL0RFVkVMT1BNRU5ULU9OTFkvc2VydmVyLWxpc3QtMz94eHh4eHh4eHh4
      aHR0cHM6Ly9wc2lwaG9uLWRldi52ZWxtby5pbnZhbGlkL0RFVkVMT1BNRU5ULU9OTFkvc2VydmVyLWxpc3QtND94eHh4eHh4eHh4)
    if(rsl)
      string(APPEND rsl ",")
    endif()
    string(APPEND rsl "{\"OnlyAfterAttempts\":0,\"SkipVerify\":false,\"URL\":\"${u}\"}")
  endforeach()
  set(osl "")
  foreach(u
      aHR0cHM6Ly9vc2wtZGV2LnZlbG1vLmludmFsaWQvREVWRUxPUE1FTlQtT05MWS9yb290LTE/eHh4
      aHR0cHM6Ly9vc2wtZGV2LnZlbG1vLmludmFsaWQvREVWRUxPUE1FTlQtT05MWS9yb290LTI/eHh4
      aHR0cHM6Ly9vc2wtZGV2LnZlbG1vLmludmFsaWQvREVWRUxPUE1FTlQtT05MWS9yb290LTM/eHh4
      aHR0cHM6Ly9vc2wtZGV2LnZlbG1vLmludmFsaWQvREVWRUxPUE1FTlQtT05MWS9yb290LTQ/eHh4)
    if(osl)
      string(APPEND osl ",")
    endif()
    string(APPEND osl "{\"OnlyAfterAttempts\":0,\"SkipVerify\":false,\"URL\":\"${u}\"}")
  endforeach()
  set(config "{\n")
  string(APPEND config "  \"AdditionalParameters\": \"${params}\",\n")
  string(APPEND config "  \"ObfuscatedServerListRootURLs\": [${osl}],\n")
  string(APPEND config "  \"PropagationChannelId\": \"DE7E10DE7E10DE7E\",\n")
  string(APPEND config "  \"RemoteServerListSignaturePublicKey\": \"${listKey}\",\n")
  string(APPEND config "  \"RemoteServerListURLs\": [${rsl}],\n")
  string(APPEND config "  \"ServerEntrySignaturePublicKey\": \"REVWRUxPUE1FTlQtT05MWSBzZXJ2ZXIgZW50cnkga2V5\",\n")
  string(APPEND config "  \"SponsorId\": \"DE7E10DE7E10DE7E\",\n")
  string(APPEND config "  \"UseIndistinguishableTLS\": true\n}\n")
  file(CONFIGURE OUTPUT ${VELMO_TUNNEL_INPUTS_DIR}/psiphon-config.development.json
       CONTENT "${config}" @ONLY)

  # General list: no final line break. Route list: one entry per preferred route server (the
  # server's address appears in the entry, as the preferred-entry search expects), final break.
  set(entries "")
  foreach(port 42001 42002 42003 42004)
    velmo_dev_server_entry(e 127.0.0.1 ${port} "DEVELOPMENT-ONLY-general-${port}")
    list(APPEND entries ${e})
  endforeach()
  list(JOIN entries "\n" general)
  file(CONFIGURE OUTPUT ${VELMO_TUNNEL_INPUTS_DIR}/server-list.development.txt
       CONTENT "${general}" @ONLY)
  velmo_dev_server_entry(r1 127.0.0.1 42011 "DEVELOPMENT-ONLY-route-${VELMO_ROUTE_SERVER}")
  velmo_dev_server_entry(r2 127.0.0.1 42012 "DEVELOPMENT-ONLY-route2-${VELMO_ROUTE2_SERVER}")
  file(CONFIGURE OUTPUT ${VELMO_TUNNEL_INPUTS_DIR}/route-server-list.development.txt
       CONTENT "${r1}\n${r2}\n" @ONLY)
endfunction()

if(NOT VELMO_PSIPHON_CONFIG OR NOT VELMO_PSIPHON_SERVER_LIST OR NOT VELMO_ROUTE_SERVER_LIST)
  velmo_dev_tunnel_inputs()
endif()

if(VELMO_PSIPHON_CONFIG)
  set(VELMO_PSIPHON_CONFIG_FILE ${VELMO_PSIPHON_CONFIG})
else()
  set(VELMO_PSIPHON_CONFIG_FILE ${VELMO_TUNNEL_INPUTS_DIR}/psiphon-config.development.json)
endif()
if(VELMO_PSIPHON_SERVER_LIST)
  set(VELMO_PSIPHON_SERVER_LIST_FILE ${VELMO_PSIPHON_SERVER_LIST})
else()
  set(VELMO_PSIPHON_SERVER_LIST_FILE ${VELMO_TUNNEL_INPUTS_DIR}/server-list.development.txt)
endif()
if(VELMO_ROUTE_SERVER_LIST)
  set(VELMO_ROUTE_SERVER_LIST_FILE ${VELMO_ROUTE_SERVER_LIST})
else()
  set(VELMO_ROUTE_SERVER_LIST_FILE ${VELMO_TUNNEL_INPUTS_DIR}/route-server-list.development.txt)
endif()
