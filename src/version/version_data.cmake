# Writes OUT with the commit of SRC and the UTC time, unless OUT already names that commit.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old MATCHES "${commit}")
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "// Written by version_data.cmake.\nnamespace vyn::version::data {\nextern const char kCommit[] = \"${commit}\";\nextern const char kBuildTime[] = \"${now}\";\n}\n")
