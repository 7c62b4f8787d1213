# Sanitizers apply to everything built here, tests included.
set(_kestrune_sanitizers "")
if(KESTRUNE_SANITIZE_ADDRESS)
  list(APPEND _kestrune_sanitizers address)
endif()
if(KESTRUNE_SANITIZE_UNDEFINED)
  list(APPEND _kestrune_sanitizers undefined)
endif()
if(_kestrune_sanitizers)
  list(JOIN _kestrune_sanitizers "," _kestrune_flags)
  add_compile_options(-fsanitize=${_kestrune_flags} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kestrune_flags})
endif()
