# The source folders in layers, lowest first (a layer's folders separated by spaces). A folder may include headers of any lower layer and
# of the siblings it declares in its own layer; nothing else. src/CMakeLists.txt builds one
# library per folder from this table and tests/layers checks every #include against it.
set(VELMO_LAYERS
  "common"
  "store"
  "sysint sysproxy modes tunnel api latency"
  "tray privacy browser"
  "app"
  "shell"
  "startup")

# Siblings a folder uses within its own layer; each stands before its user in the layer's list,
# which is also the order the libraries are defined in.
set(VELMO_SIBLINGS_tunnel modes sysproxy)
set(VELMO_SIBLINGS_api sysint modes tunnel)
set(VELMO_SIBLINGS_latency api)

# velmo_layer_index(<folder> <out>): the folder's layer number, or -1 when the table lacks it.
function(velmo_layer_index folder out)
  set(i 0)
  foreach(layer IN LISTS VELMO_LAYERS)
    string(REPLACE " " ";" members "${layer}")
    foreach(m IN LISTS members)
      if(m STREQUAL folder)
        set(${out} ${i} PARENT_SCOPE)
        return()
      endif()
    endforeach()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# velmo_layer_below(<folder> <out>): every folder the given one may use, lowest first.
function(velmo_layer_below folder out)
  velmo_layer_index(${folder} self)
  set(result "")
  set(i 0)
  foreach(layer IN LISTS VELMO_LAYERS)
    if(i LESS self)
      string(REPLACE " " ";" members "${layer}")
      list(APPEND result ${members})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  list(APPEND result ${VELMO_SIBLINGS_${folder}})
  set(${out} ${result} PARENT_SCOPE)
endfunction()
