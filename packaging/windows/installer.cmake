# The installer (NSIS): into Program Files, a Start-menu entry, an uninstaller that the
# system's list of programs knows. scripts/cross-windows makes it with `cpack -G NSIS`.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME zelvora)
set(CPACK_PACKAGE_VENDOR zelvora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Answers a spoken question in a small overlay window")
set(CPACK_PACKAGE_HOMEPAGE_URL "${ZELVORA_WEB_URL}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY zelvora)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY zelvora)
set(CPACK_PACKAGE_EXECUTABLES zelvora zelvora) # the Start menu's entry: program, label
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/LICENSE.txt")
set(CPACK_NSIS_DISPLAY_NAME zelvora)
set(CPACK_NSIS_PACKAGE_NAME zelvora)
set(CPACK_NSIS_INSTALLED_ICON_NAME bin/zelvora.exe)
set(CPACK_NSIS_URL_INFO_ABOUT "${ZELVORA_WEB_URL}")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY bin)
# A 64-bit installer for the 64-bit program: it writes the system's own registry view and
# Program Files, and runs where no 32-bit layer is (Wine's 64-bit prefixes).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_STRIP_FILES ON)
include(CPack)
