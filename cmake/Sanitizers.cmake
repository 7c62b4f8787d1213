# Sanitizers for the project's own code, on an INTERFACE target linked only
# by what they serve: the mirror, the updater and the unit tests. A library
# made to be preloaded (the fault injector) stays plain.
add_library(kestrune_sanitizers INTERFACE)
set(_kestrune_sanitizers "")
if(KESTRUNE_SANITIZE_ADDRESS)
  list(APPEND _kestrune_sanitizers address)
endif()
if(KESTRUNE_SANITIZE_UNDEFINED)
  list(APPEND _kestrune_sanitizers undefined)
endif()
if(_kestrune_sanitizers)
  list(JOIN _kestrune_sanitizers "," _kestrune_flags)
  target_compile_options(kestrune_sanitizers INTERFACE
    -fsanitize=${_kestrune_flags} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kestrune_sanitizers INTERFACE -fsanitize=${_kestrune_flags})
endif()
