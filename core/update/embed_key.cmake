# cmake -DKEY=<pem file> -DOUT=<source file> -P embed_key.cmake
# Writes the source of update::DefaultTrustedKey() holding the key's PEM
# text, so the agent carries its trust anchor instead of reading it from a
# path. Without KEY (fuzz builds, which pack no definitions) the built-in
# key is empty.
if(KEY)
  file(READ "${KEY}" pem)
  if(NOT pem MATCHES "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+-----END PUBLIC KEY-----\n?$")
    message(FATAL_ERROR "${KEY} is not a PEM public key")
  endif()
else()
  set(pem "")
endif()
set(text "// Generated at build time by core/update/embed_key.cmake.\n#include \"core/update/service.h\"\n\nnamespace tavro::update {\n\nstd::string DefaultTrustedKey() {\n  return R\"pem(${pem})pem\";\n}\n\n}  // namespace tavro::update\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
