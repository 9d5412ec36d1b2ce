# The Debian package (scripts/build.sh package): the Release build installed under /usr the way Debian lays
# software out, packed by CPack's DEB generator. CPack rather than a debian/ folder because it packs the
# build that exists (dpkg-buildpackage would configure and compile the whole framework again in a tree of its
# own) and takes the version from TARMENO_VERSION, where a debian/ folder keeps a second one in its
# changelog. dpkg-shlibdeps still works out the dependencies from the linked libraries.
#
# Only with -DTARMENO_PACKAGE=ON: the icons need netpbm (scripts/setup.sh installs it).

set(TARMENO_PACKAGE_MAINTAINER "ZEM <packages@zem.invalid>"
    CACHE STRING "The Debian package's Maintainer field: name <e-mail>")

find_program(TARMENO_GZIP gzip REQUIRED)
find_program(TARMENO_PNGTOPAM pngtopam)
find_program(TARMENO_PAMSCALE pamscale)
find_program(TARMENO_PAMTOPNG pamtopng)
if(NOT TARMENO_PNGTOPAM OR NOT TARMENO_PAMSCALE OR NOT TARMENO_PAMTOPNG)
    message(FATAL_ERROR "the package's icons need netpbm (pngtopam, pamscale, pamtopng): run scripts/setup.sh")
endif()

set(staged "${CMAKE_BINARY_DIR}/package")
set(artefacts "${CMAKE_BINARY_DIR}/Tarmeno_artefacts/$<CONFIG>")

# The plug-in bundles whole, where hosts look for them (files 644: a plug-in is loaded, not run).
install(DIRECTORY "${artefacts}/LV2/Tarmeno.lv2" DESTINATION lib/lv2)
install(DIRECTORY "${artefacts}/VST3/Tarmeno.vst3" DESTINATION lib/vst3)
install(PROGRAMS "${artefacts}/Standalone/Tarmeno" DESTINATION bin RENAME tarmeno-app)
# install(TARGETS) strips only what it installs itself (tarmeno, installed by tools/ before this runs); all
# are stripped as Debian's own packaging does, shared objects down to the symbols they export.
install(CODE "set(TARMENO_STRIP \"${CMAKE_STRIP}\")")
install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
        set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
        file(GLOB_RECURSE objects "${root}/lib/lv2/Tarmeno.lv2/*.so" "${root}/lib/vst3/Tarmeno.vst3/*.so")
        foreach(object IN LISTS objects)
            execute_process(COMMAND "${TARMENO_STRIP}" --remove-section=.comment --remove-section=.note
                                    --strip-unneeded "${object}" COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
        execute_process(COMMAND "${TARMENO_STRIP}" --remove-section=.comment --remove-section=.note
                                "${root}/bin/tarmeno-app" "${root}/bin/tarmeno" COMMAND_ERROR_IS_FATAL ANY)
    endif()
]])

# Manual pages and the changelog, compressed as Debian wants them: gzip -9, without name or time (-n), so
# the same sources make the same bytes.
set(compressed)
foreach(page IN ITEMS tarmeno tarmeno-app)
    configure_file("${PROJECT_SOURCE_DIR}/packaging/${page}.1.in" "${staged}/${page}.1" @ONLY)
    list(APPEND compressed "${staged}/${page}.1")
endforeach()
# The version is the project's own, without a Debian revision, so Debian reads the changelog in its own
# format: CHANGELOG.md as one entry for this version, dated by SOURCE_DATE_EPOCH (rewritten when that moves).
file(CONFIGURE OUTPUT "${staged}/source-date-epoch" CONTENT "$ENV{SOURCE_DATE_EPOCH}\n")
add_custom_command(OUTPUT "${staged}/changelog"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md" "-DOUT=${staged}/changelog"
            "-DVERSION=${TARMENO_VERSION}" "-DMAINTAINER=${TARMENO_PACKAGE_MAINTAINER}"
            -P "${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake"
            "${staged}/source-date-epoch"
    VERBATIM)
list(APPEND compressed "${staged}/changelog")
set(gzipped)
foreach(file IN LISTS compressed)
    add_custom_command(OUTPUT "${file}.gz"
        COMMAND "${TARMENO_GZIP}" -9nkf "${file}"
        DEPENDS "${file}"
        VERBATIM)
    list(APPEND gzipped "${file}.gz")
endforeach()

# The app's icon at the sizes desktops ask for, scaled from the logo (360 x 360 px).
set(icon_sizes 16 22 24 32 48 64 128 256)
set(icons)
foreach(size IN LISTS icon_sizes)
    set(icon "${staged}/icons/${size}x${size}/tarmeno.png")
    add_custom_command(OUTPUT "${icon}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${staged}/icons/${size}x${size}"
        COMMAND sh -c "\"$0\" -alphapam \"$1\" | \"$2\" -width $4 -height $4 | \"$3\" > \"$5\""
                "${TARMENO_PNGTOPAM}" "${PROJECT_SOURCE_DIR}/resources/logo.png" "${TARMENO_PAMSCALE}"
                "${TARMENO_PAMTOPNG}" ${size} "${icon}"
        DEPENDS "${PROJECT_SOURCE_DIR}/resources/logo.png"
        VERBATIM)
    list(APPEND icons "${icon}")
    install(FILES "${icon}" DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(TarmenoPackageFiles ALL DEPENDS ${gzipped} ${icons})

install(FILES "${staged}/tarmeno.1.gz" "${staged}/tarmeno-app.1.gz" DESTINATION share/man/man1)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/tarmeno.bash-completion" DESTINATION share/bash-completion/completions
        RENAME tarmeno)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/tarmeno-app.desktop" DESTINATION share/applications)
install(FILES "${staged}/changelog.gz" "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION share/doc/tarmeno)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarmeno)
set(CPACK_PACKAGE_VERSION "${TARMENO_VERSION}")
set(CPACK_PACKAGE_VENDOR ZEM)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "zero-latency voice leveler (LV2, VST3, app and command line)")
# One string, wrapped as it is to be shown (CPack indents each line by one space).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tarmeno measures the loudness of a voice sample by sample and rides a slow\n"
    "gain so that the voice stays inside a window around a target, by default the\n"
    "speaker's own long-term level. It adds no latency.\n"
    ".\n"
    "This package holds the LV2 and VST3 plug-ins; the app tarmeno-app, which\n"
    "levels the sound card's input live; and tarmeno, which levels recordings and\n"
    "delivers them at a loudness target under a true-peak ceiling.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARMENO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The framework opens the X11 libraries itself (dlopen) when the app or a plug-in's editor makes a window, so
# dpkg-shlibdeps cannot see them. Recommended, not required: the command-line tool runs without a display.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2")
# The control files with the modes dpkg-deb itself gives them (644).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
