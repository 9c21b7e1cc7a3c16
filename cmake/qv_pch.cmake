# Precompiled headers for the heaviest headers nearly every file includes; they
# cut a clean build's time roughly in half. Off with -DQV_PCH=OFF.
option(QV_PCH "Use precompiled headers" ON)
set(QV_PCH_CORE <string> <string_view> <vector> <optional> <memory> <algorithm> <map>
    <functional> <filesystem> <mutex> <atomic> <nlohmann/json.hpp> <fmt/format.h>)
function(qv_use_pch target)
  if(QV_PCH)
    target_precompile_headers(${target} PRIVATE ${QV_PCH_CORE} ${ARGN})
  endif()
endfunction()
