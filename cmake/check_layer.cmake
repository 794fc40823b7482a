# Fails when a file of a layer includes a folder of src/ that the layer may
# not use, or includes <Python.h> outside the Python layer; touches STAMP
# when all is well. Run by the build before each layer is compiled:
#   cmake -DLAYER=<name> -DALLOWED=<a,b,...> -DPYTHON=<ON|OFF>
#         -DSTAMP=<file> -DFILES=<f,g,...> -P check_layer.cmake
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
string(REPLACE "," ";" FILES "${FILES}")
set(problems "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
      list(FIND ALLOWED "${CMAKE_MATCH_1}" index)
      if(index EQUAL -1)
        string(APPEND problems "\n  ${file}: ${line}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<Python\\.h>" AND NOT PYTHON)
      string(APPEND problems "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(problems)
  string(REPLACE ";" ", " allowed_text "${ALLOWED}")
  message(FATAL_ERROR
    "src/${LAYER} may include only ${allowed_text}; these includes reach elsewhere:${problems}")
endif()
file(TOUCH "${STAMP}")
