# The import library of rkcom.dll for mingw-built hosts, made from the .def file.
#
# The DLL exports the stdcall functions under their decorated names ("_SetComFlags@12"), while
# a mingw host refers to them by its own decoration ("SetComFlags@12"); the constructor it
# calls under its C++ name. Each .def entry becomes "host symbol == exported name", so the
# host's references bind to exactly the names the DLL exports. Entries are written in the
# order of the DLL's name table, so that the hints match.
function(rkcom_import_library def_file dll_name out_lib)
  file(STRINGS ${def_file} _lines)
  set(_entries "")
  set(_import "")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "^[ \t]*;[ \t]*import[ \t]+([^ \t]+)")
      set(_import ${CMAKE_MATCH_1})
      continue()
    endif()
    if(_l MATCHES "^[ \t]*(;|$|LIBRARY|EXPORTS)")
      continue()
    endif()
    string(STRIP "${_l}" _l)
    if(_l MATCHES "^([^ \t=]+)[ \t]*=[ \t]*([^ \t]+)$")
      set(_name ${CMAKE_MATCH_1})
      set(_internal ${CMAKE_MATCH_2})
    else()
      set(_name ${_l})
      set(_internal ${_l})
    endif()
    if(_import STREQUAL "")
      set(_import ${_internal})
    endif()
    list(APPEND _entries "${_name}|${_import}")
    set(_import "")
  endforeach()
  list(SORT _entries COMPARE STRING)
  set(_text "LIBRARY ${dll_name}\nEXPORTS\n")
  foreach(_e IN LISTS _entries)
    string(REPLACE "|" ";" _pair "${_e}")
    list(GET _pair 0 _name)
    list(GET _pair 1 _import)
    if(_name STREQUAL _import)
      string(APPEND _text "    ${_name}\n")
    else()
      string(APPEND _text "    ${_import} == ${_name}\n")
    endif()
  endforeach()
  get_filename_component(_base ${out_lib} NAME_WE)
  set(_host_def ${CMAKE_CURRENT_BINARY_DIR}/${_base}-import.def)
  file(GENERATE OUTPUT ${_host_def} CONTENT "${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
  add_custom_command(OUTPUT ${out_lib}
    COMMAND ${CMAKE_DLLTOOL} -m i386 -d ${_host_def} -D ${dll_name} -l ${out_lib}
    DEPENDS ${_host_def} ${def_file}
    COMMENT "Import library ${out_lib}"
    VERBATIM)
endfunction()
