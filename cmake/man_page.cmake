# Makes linksim's man page from its page of the manual (docs/linksim.md) with go-md2man:
#   cmake -DPAGE=docs/linksim.md -DOUT=linksim.1 -DGO_MD2MAN=/usr/bin/go-md2man -P man_page.cmake
# The page's first heading becomes the man page's title and NAME; the checker's marks
# (<...>, <wall>, <path>, the option tables' HTML comments) and the links' targets, which
# mean nothing in a terminal, are left out.
file(READ ${PAGE} text)
string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
string(REGEX REPLACE "<!--[^\n]*-->\n" "" text "${text}")
string(REPLACE "<...>" "..." text "${text}")
string(REPLACE "<wall>" "N" text "${text}")
string(REPLACE "<path>" "PATH" text "${text}")
string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\)" "\\1" text "${text}")
set(text "% LINKSIM 1 \"\" \"linkbench\" \"linkbench manual\"\n\n# NAME\n\nlinksim - runs firmware images on virtual boards that share a simulated radio channel\n\n# SYNOPSIS\n${text}")
file(WRITE ${OUT}.md "${text}")
execute_process(COMMAND ${GO_MD2MAN} -in ${OUT}.md -out ${OUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "go-md2man could not make ${OUT}")
endif()
