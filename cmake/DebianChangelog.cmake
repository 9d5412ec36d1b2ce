# Writes the package's changelog in Debian's format from CHANGELOG.md:
#   cmake -DIN=CHANGELOG.md -DOUT=<file> -DVERSION=<x.y.z> -DMAINTAINER="<name <e-mail>>" -P DebianChangelog.cmake
#
# The package's version is the project's own (no Debian revision), so Debian reads
# /usr/share/doc/tarmeno/changelog.gz as its changelog: one entry for this version, holding what CHANGELOG.md
# says from its first version heading on, wrapped to 78 columns under the entry's two-space indent.
# The entry's date is SOURCE_DATE_EPOCH's when it is set (scripts/build.sh sets it to the last commit's).
file(READ "${IN}" content)
# Lists are split at semicolons: the text's own stand in as a control character until the end.
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

set(width 76)   # columns of text after the entry's indent

# Appends one paragraph or list item, wrapped: a list item's further lines line up under its text.
function(append_wrapped unit)
    set(lead "")
    if(unit MATCHES "^(- )")
        set(lead "${CMAKE_MATCH_1}")
    endif()
    string(LENGTH "${lead}" lead_length)
    string(REGEX REPLACE "." " " hang "${lead}")
    string(SUBSTRING "${unit}" ${lead_length} -1 text)
    string(REGEX REPLACE " +" ";" words "${text}")
    set(current "${lead}")
    set(has_word OFF)
    foreach(word IN LISTS words)
        string(LENGTH "${current} ${word}" next_length)
        if(has_word AND next_length GREATER width)
            string(APPEND body "  ${current}\n")
            set(current "${hang}${word}")
        elseif(has_word)
            string(APPEND current " ${word}")
        else()
            string(APPEND current "${word}")
        endif()
        set(has_word ON)
    endforeach()
    string(APPEND body "  ${current}\n")
    set(body "${body}" PARENT_SCOPE)
endfunction()

# Paragraphs and list items from the first version heading on; a heading is a unit of its own, a list
# item's indented lines and a paragraph's further lines join it.
set(body "")
set(started OFF)
set(unit "")
foreach(line IN LISTS lines)
    if(NOT started)
        if(NOT line MATCHES "^## ")
            continue()
        endif()
        set(started ON)
    endif()
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "" OR line MATCHES "^#" OR line MATCHES "^- ")
        if(NOT unit STREQUAL "")
            append_wrapped("${unit}")
            set(unit "")
        endif()
        if(stripped STREQUAL "")
            string(APPEND body "\n")
        elseif(line MATCHES "^#")
            append_wrapped("${stripped}")
        else()
            set(unit "${stripped}")
        endif()
    elseif(unit STREQUAL "")
        set(unit "${stripped}")
    else()
        string(APPEND unit " ${stripped}")
    endif()
endforeach()
if(NOT unit STREQUAL "")
    append_wrapped("${unit}")
endif()
string(REPLACE "${semicolon}" ";" body "${body}")
string(STRIP "${body}" body)

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${OUT}" "tarmeno (${VERSION}) unstable; urgency=medium\n\n  ${body}\n\n -- ${MAINTAINER}  ${date}\n")
