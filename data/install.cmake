# The desktop program's pictures and its place on the desktop. Included by the top-level
# CMakeLists.txt inside the desktop program's block, after krandle_app is defined.

# The icon, toolbar and splash pictures, built into the program under :/images. The
# PNGs are committed; scripts/render-icons makes them from the SVGs.
set(KRANDLE_ICON_SIZES 16 32 48 64 128 256)
set(KRANDLE_DATA_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KRANDLE_IMAGE_FILES ${KRANDLE_DATA_DIR}/splash.png)
foreach(size ${KRANDLE_ICON_SIZES})
  list(APPEND KRANDLE_IMAGE_FILES ${KRANDLE_DATA_DIR}/icons/krandle-${size}.png)
endforeach()
foreach(command 24331 24332 24333 4 5 2001)
  list(APPEND KRANDLE_IMAGE_FILES
    ${KRANDLE_DATA_DIR}/toolbar/${command}-24.png ${KRANDLE_DATA_DIR}/toolbar/${command}-48.png)
endforeach()
qt_add_resources(krandle_app "images" PREFIX "/images" BASE ${KRANDLE_DATA_DIR}
  FILES ${KRANDLE_IMAGE_FILES})

# Desktop integration: the menu entry, the .ca file type and the icon in the hicolor
# theme. All in the component "desktop", so it can be staged without the programs.
# The caches (mime database, icon cache) are the packaging's triggers to refresh.
set(KRANDLE_APP_ID org.varnholt.krandle)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${KRANDLE_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/krandle-mime.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ${KRANDLE_APP_ID}.xml
  COMPONENT desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/krandle.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
foreach(size ${KRANDLE_ICON_SIZES})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/krandle-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME krandle.png COMPONENT desktop)
endforeach()

# The software centres' description (the version and its release put in) and the
# desktop program's manual page.
configure_file(${CMAKE_CURRENT_LIST_DIR}/${KRANDLE_APP_ID}.metainfo.xml
  ${CMAKE_BINARY_DIR}/${KRANDLE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${KRANDLE_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
configure_file(${CMAKE_SOURCE_DIR}/docs/man/krandle.1 ${CMAKE_BINARY_DIR}/man/krandle.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/man/krandle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What the install test needs to stage the component: the cmake that runs it, this
# build, and the validator of desktop entries when the machine has one.
find_program(KRANDLE_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(NOT KRANDLE_DESKTOP_FILE_VALIDATE)
  set(KRANDLE_DESKTOP_FILE_VALIDATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/install_paths.h.in
  ${CMAKE_BINARY_DIR}/generated/krandle_install_paths.h @ONLY)
