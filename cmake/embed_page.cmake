# Writes OUTPUT, a C++ source that holds the run page's script (SCRIPT) and style sheet
# (STYLE) as strings, so linksim writes a self-contained page with nothing to fetch.
# Run by the build (cmake -P) whenever either file changes.
file(READ ${SCRIPT} script)
file(READ ${STYLE} style)
foreach(text script style)
  string(FIND "${${text}}" ")page_asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} holds the raw string's closing delimiter")
  endif()
endforeach()
file(WRITE ${OUTPUT} "// Made by cmake/embed_page.cmake from sim/view/page/ at build time.\n"
  "#include \"sim/view/page.h\"\n\nnamespace sim::view {\n"
  "const char* const kPageScript = R\"page_asset(${script})page_asset\";\n"
  "const char* const kPageStyle = R\"page_asset(${style})page_asset\";\n}  // namespace sim::view\n")
