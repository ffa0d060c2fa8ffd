# cmake -DREADME=README.md -DOUT=file -P cmake/ReadmeSection.cmake: writes the README's Windows
# section, the lines between "<!-- windows -->" and "<!-- /windows -->", to OUT.
file(READ ${README} text)
string(FIND "${text}" "<!-- windows -->\n" begin)
string(FIND "${text}" "<!-- /windows -->" end)
if(begin EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README} has no Windows section")
endif()
math(EXPR begin "${begin} + 17")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${length} section)
file(WRITE ${OUT} "${section}")
