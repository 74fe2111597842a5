# The layer rule of tavre-get's folders (tools/tavre-get/CMakeLists.txt): a file of a
# layer includes only its own folder's headers and those of the layers below it.
#
# tavre_get_layer_problem(<out> <layer> <os_dir> "<below>" <files...>): <out> is empty, or
# names the first include that reaches up. os_dir (posix or win32) counts as "os";
# <tavre/...> and system headers are not tavre-get's.
function(tavre_get_layer_problem out layer os_dir below)
  set(problem "")
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} includes REGEX "^#include \"[a-z0-9]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z0-9]+)/.*" "\\1" used "${line}")
      if(used STREQUAL os_dir)
        set(used os)
      endif()
      list(FIND below ${used} found)
      if(NOT used STREQUAL layer AND NOT used STREQUAL "tavre" AND found EQUAL -1)
        set(problem "${source} (layer ${layer}) includes ${used}/, a layer above it")
        break()
      endif()
    endforeach()
    if(problem)
      break()
    endif()
  endforeach()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
