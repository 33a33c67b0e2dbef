# The media tools shipped beside the executable.
#
# Debian's ffmpeg and ffprobe are copied next to the program (build/app) and
# next to the test binaries (build/tests/bin). The SHA-256 of each copy is
# computed at build time and compiled into ktl_core, which checks every tool
# against it before first use. A changed source tool is copied again and its
# new digest compiled in.
#
# Run as a script (cmake -P) this file writes the digest source instead.

if(CMAKE_SCRIPT_MODE_FILE)
  # -D KTL_DIGEST_OUT=<source> -D KTL_FFMPEG=<copy> -D KTL_FFPROBE=<copy>
  file(SHA256 "${KTL_FFMPEG}" ffmpeg_digest)
  file(SHA256 "${KTL_FFPROBE}" ffprobe_digest)
  set(text "// Generated at build time from the shipped media tools. Do not edit.\n")
  string(APPEND text "#include \"prepare/media/media_tools.h\"\n\n")
  string(APPEND text "namespace ktl::prepare::jobs {\n\n")
  string(APPEND text "std::string_view accepted_digests(MediaTool tool) {\n")
  string(APPEND text "  switch (tool) {\n")
  string(APPEND text "    case MediaTool::ffmpeg:\n      return \"${ffmpeg_digest}\";\n")
  string(APPEND text "    case MediaTool::ffprobe:\n      return \"${ffprobe_digest}\";\n")
  string(APPEND text "  }\n  return {};\n}\n\n}  // namespace ktl::prepare::jobs\n")
  # Rewrite only when the digests changed, so an unchanged tool rebuilds nothing.
  set(old "")
  if(EXISTS "${KTL_DIGEST_OUT}")
    file(READ "${KTL_DIGEST_OUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${KTL_DIGEST_OUT}" "${text}")
  endif()
  return()
endif()

set(KTL_TOOL_SOURCE_DIR "/usr/bin" CACHE PATH "Folder holding the ffmpeg and ffprobe to ship")
set(KTL_TOOL_DIRS ${CMAKE_BINARY_DIR}/app ${CMAKE_BINARY_DIR}/tests/bin)
set(KTL_TOOL_COPIES)
foreach(tool ffmpeg ffprobe)
  set(source ${KTL_TOOL_SOURCE_DIR}/${tool})
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${source} is missing: install Debian's ffmpeg package")
  endif()
  foreach(dir ${KTL_TOOL_DIRS})
    add_custom_command(
      OUTPUT ${dir}/${tool}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${tool}
      DEPENDS ${source}
      COMMENT "Copying ${tool} to ${dir}"
      VERBATIM)
    list(APPEND KTL_TOOL_COPIES ${dir}/${tool})
  endforeach()
endforeach()

set(KTL_TOOL_DIGEST_SOURCE ${CMAKE_BINARY_DIR}/generated/media_tool_digests.cpp)
add_custom_command(
  OUTPUT ${KTL_TOOL_DIGEST_SOURCE}
  COMMAND ${CMAKE_COMMAND} -D KTL_DIGEST_OUT=${KTL_TOOL_DIGEST_SOURCE}
          -D KTL_FFMPEG=${CMAKE_BINARY_DIR}/app/ffmpeg
          -D KTL_FFPROBE=${CMAKE_BINARY_DIR}/app/ffprobe
          -P ${CMAKE_CURRENT_LIST_DIR}/Tools.cmake
  # Touch so the output is newer than the copies even when its text is unchanged.
  COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${KTL_TOOL_DIGEST_SOURCE}
  DEPENDS ${KTL_TOOL_COPIES} ${CMAKE_CURRENT_LIST_DIR}/Tools.cmake
  COMMENT "Computing the digests of the media tools"
  VERBATIM)
add_custom_target(ktl_media_tools ALL DEPENDS ${KTL_TOOL_COPIES} ${KTL_TOOL_DIGEST_SOURCE})
list(APPEND KTL_CORE_GENERATED_SOURCES ${KTL_TOOL_DIGEST_SOURCE})
# ktl_core is defined later (src/); order its build after the tools.
cmake_language(DEFER CALL add_dependencies ktl_core ktl_media_tools)
