# Our own targets build with these; third-party headers come in as SYSTEM includes.
function(velmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
