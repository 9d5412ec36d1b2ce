# Run after the framework has written the LV2 bundle's metadata: cmake -DTTL=<bundle>/dsp.ttl -P Lv2Metadata.cmake
#
# The framework writes the maker's home page and e-mail as IRIs even when they are empty, and an empty IRI
# means "this file" to every LV2 host. The product has neither, so those two lines are taken out; the maker's
# name stays. Lines with a real address are left as they are.
if(NOT EXISTS "${TTL}")
    message(FATAL_ERROR "no LV2 metadata at ${TTL}")
endif()

file(READ "${TTL}" text)
string(REGEX REPLACE "[ \t]*foaf:(homepage|mbox) <> ;\n" "" cleaned "${text}")
if(NOT cleaned STREQUAL text)
    file(WRITE "${TTL}" "${cleaned}")
endif()
