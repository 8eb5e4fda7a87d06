# Writes a C++ source that holds the files of the pages' template set as string literals, so
# that the binary carries its pages and stays one file, and the CSP hash of its style sheet.
#
#   cmake -DDIR=<pages folder> -DOUT=<file.cpp> -P cmake/EmbedPages.cmake
#
# Every file of DIR becomes one entry of `embeddedPageFiles`, named by its file name; the
# style sheet style.css is what the layout puts in its one <style> element, so its SHA-256 in
# base64 is the hash a Content-Security-Policy allows.

cmake_policy(VERSION 3.25)

file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)

# Base64 of the 32 bytes that `hex` spells: ten groups of three bytes, then two and a "=".
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(b64 "")
  foreach(group RANGE 0 10)
    math(EXPR at "${group} * 6")
    set(shifts 18 12 6 0)
    if(group EQUAL 10)
      string(SUBSTRING "${hex}" ${at} 4 chunk)
      set(chunk "${chunk}00")
      set(shifts 18 12 6)
    else()
      string(SUBSTRING "${hex}" ${at} 6 chunk)
    endif()
    math(EXPR bits "0x${chunk}")
    foreach(shift ${shifts})
      math(EXPR i "(${bits} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${i} 1 c)
      string(APPEND b64 "${c}")
    endforeach()
  endforeach()
  set(${out} "${b64}=" PARENT_SCOPE)
endfunction()

if(NOT "style.css" IN_LIST files)
  message(FATAL_ERROR "EmbedPages: ${DIR} has no style.css")
endif()
file(SHA256 ${DIR}/style.css style_hex)
hex_to_base64(${style_hex} style_b64)

set(delim "tarvex_page")
set(src "// Made by cmake/EmbedPages.cmake from the pages folder: do not edit.\n")
string(APPEND src "#include \"httpapi/pages.h\"\n\nnamespace tarvex::httpapi {\n\nnamespace {\n")
string(APPEND src "const platform::TemplateSet::File files[] = {\n")
foreach(f ${files})
  file(READ ${DIR}/${f} text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "EmbedPages: ${f} holds the literal's end )${delim}\"")
  endif()
  string(APPEND src "    {\"${f}\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
string(APPEND src "};\n\n}  // namespace\n\n")
string(APPEND src "const std::span<const platform::TemplateSet::File> embeddedPageFiles = files;\n")
string(APPEND src "const std::string_view embeddedStyleHash = \"sha256-${style_b64}\";\n\n")
string(APPEND src "}  // namespace tarvex::httpapi\n")

file(WRITE ${OUT} "${src}")
