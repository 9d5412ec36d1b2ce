# Brings JUCE 8 into the build, from one of two places:
#  - JUCE_DIR: a user's own JUCE 8 checkout (any system), added as a subproject;
#  - otherwise the Debian-packaged sources that scripts/setup.sh unpacks into .deps/.
set(JUCE_DIR "" CACHE PATH "A JUCE 8 checkout to build with instead of the unpacked Debian sources")

if(JUCE_DIR)
    add_subdirectory("${JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)
    set(TARMENO_SYSTEM_JUCE OFF)
    return()
endif()

# A project that builds a test tool against the same sources (tests/validators) names the folder itself.
if(NOT TARMENO_DEPS)
    set(TARMENO_DEPS "${PROJECT_SOURCE_DIR}/.deps")
endif()
if(NOT EXISTS "${TARMENO_DEPS}/juce/cmake/JUCEUtils.cmake" OR NOT EXISTS "${TARMENO_DEPS}/juceaide/juceaide")
    message(FATAL_ERROR "JUCE is missing: run scripts/setup.sh first, or pass -DJUCE_DIR=<a JUCE 8 checkout>")
endif()
set(TARMENO_SYSTEM_JUCE ON)

# The newer suite's juceaide needs a newer C library; the one from Debian 12's JUCE 7 package runs here and
# does everything the JUCE 8 scripts ask of it (binary data, headers, plists).
add_executable(juce::juceaide IMPORTED)
set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${TARMENO_DEPS}/juceaide/juceaide")

set(JUCE_MODULES_DIR "${TARMENO_DEPS}/juce/modules" CACHE INTERNAL "The path to JUCE modules")
# Without the packaged JUCEConfig.cmake and its prebuilt helpers, JUCE builds its VST3 and LV2 manifest
# helpers from source.
include("${TARMENO_DEPS}/juce/cmake/JUCEModuleSupport.cmake")
include("${TARMENO_DEPS}/juce/cmake/JUCEUtils.cmake")

foreach(module IN ITEMS juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
                        juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors
                        juce_audio_utils juce_audio_plugin_client)
    juce_add_module("${JUCE_MODULES_DIR}/${module}" ALIAS_NAMESPACE juce)
endforeach()
