# Writes INPUT's text into OUTPUT as a C++ raw string literal named SYMBOL.
file(READ ${INPUT} content)
string(FIND "${content}" ")KVEMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
namespace korvanta::embedded {
extern const char ${SYMBOL}[];
const char ${SYMBOL}[] = R\"KVEMBED(${content})KVEMBED\";
}  // namespace korvanta::embedded
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
