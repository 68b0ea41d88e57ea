# Turns every file under WEB_DIR into an entry of the embedded file tree.
#
# The bytes are pulled in by the assembler (.incbin), so the generator never reads
# or converts them: a few MB of assets cost next to nothing here and in the compiler.
# Each file's SHA-256 is written into the generated source, so a changed asset
# changes the source and the object is rebuilt.
#
# The start and end labels are global but hidden: the arm64 linker resolves references to
# local labels through one GOT entry per section, which would make every file empty.
#
# Order of the tree: the root's files first, then each directory's (sorted).
file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
# web/README.md documents the folder for developers; it is not part of the page.
list(FILTER files EXCLUDE REGEX "^README\\.md$")
set(root_files "")
set(sub_files "")
foreach(f IN LISTS files)
  if(f MATCHES "/")
    list(APPEND sub_files "${f}")
  else()
    list(APPEND root_files "${f}")
  endif()
endforeach()
list(SORT root_files)
list(SORT sub_files)
set(files ${root_files} ${sub_files})

function(c_escape out in)
  string(REPLACE "\\" "\\\\" s "${in}")
  string(REPLACE "\"" "\\\"" s "${s}")
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

set(body "// Generated from web/ at build time. Do not edit.\n#include \"web_server/embedded.hpp\"\n#include <array>\n\n")
set(decls "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(SHA256 ${WEB_DIR}/${f} sum)
  c_escape(abs "${WEB_DIR}/${f}")
  # The path goes through two levels of quoting: C++ string, then assembler string.
  c_escape(abs2 "${abs}")
  c_escape(rel "${f}")
  string(APPEND body "// ${rel} sha256:${sum}\n")
  string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n.globl quillon_web_f${i}\\n.hidden quillon_web_f${i}\\n.globl quillon_web_f${i}_end\\n.hidden quillon_web_f${i}_end\\n.type quillon_web_f${i}, %object\\nquillon_web_f${i}:\\n.incbin \\\"${abs2}\\\"\\nquillon_web_f${i}_end:\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND decls "extern \"C\" __attribute__((visibility(\"hidden\"))) const char quillon_web_f${i}[];\nextern \"C\" __attribute__((visibility(\"hidden\"))) const char quillon_web_f${i}_end[];\n")
  string(APPEND table "  EmbeddedFile{\"${rel}\", std::string_view(quillon_web_f${i}, static_cast<std::size_t>(quillon_web_f${i}_end - quillon_web_f${i}))},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\n${decls}\nnamespace quillon::web_server {\nnamespace {\n")
if(i EQUAL 0)
  string(APPEND body "const std::array<EmbeddedFile, 0> kFiles{};\n")
else()
  string(APPEND body "const std::array<EmbeddedFile, ${i}> kFiles{{\n${table}}};\n")
endif()
string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedFile> embedded_files() { return kFiles; }\n}  // namespace quillon::web_server\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
