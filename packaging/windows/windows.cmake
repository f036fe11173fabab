# The Windows program's folder and its installer (included by the top CMakeLists.txt when
# WIN32). The SDK (scripts/windows-sdk) is the folder of the toolchain file: its DLLs, Qt's
# plugins and the libraries' licences go beside the program, in the tree's bin/ at configure
# time (so that the tree's programs and suites run there, under Wine too) and in the
# installer.
# Built on Windows itself (no toolchain file, a system's own Qt) the DLLs are gathered by
# windeployqt instead (.github/workflows/native.yml).
if(NOT CMAKE_TOOLCHAIN_FILE)
    message(STATUS "no Windows SDK: the DLLs beside the program are left to windeployqt")
    include(packaging/windows/installer.cmake)
    return()
endif()
cmake_path(GET CMAKE_TOOLCHAIN_FILE PARENT_PATH ZELVORA_WINDOWS_SDK)
set(ZELVORA_SDK_PREFIX "${ZELVORA_WINDOWS_SDK}/prefix")
if(NOT EXISTS "${ZELVORA_SDK_PREFIX}/bin/Qt6Core.dll")
    message(FATAL_ERROR "no Windows SDK beside ${CMAKE_TOOLCHAIN_FILE}: build with "
        "scripts/cross-windows")
endif()

# Every DLL of the SDK but Qt's test library (only the suites load it) and the Qt modules
# nothing here uses.
file(GLOB ZELVORA_SDK_DLLS "${ZELVORA_SDK_PREFIX}/bin/*.dll")
list(FILTER ZELVORA_SDK_DLLS EXCLUDE REGEX "/Qt6(Test|OpenGL|OpenGLWidgets|Xml)\\.dll$")
# Qt's plugins the program loads: the window system, the TLS backend (Schannel), the native
# style and the image formats (the icon).
set(ZELVORA_QT_PLUGINS platforms/qwindows.dll tls/qschannelbackend.dll
    styles/qwindowsvistastyle.dll imageformats/qico.dll)
# Qt's own German texts: Debian's translation of the same Qt version (a .qm file is the same
# on every system); Qt looks for them in translations/ beside its DLLs' folder.
set(ZELVORA_QT_TRANSLATIONS /usr/share/qt6/translations/qtbase_de.qm)

file(COPY ${ZELVORA_SDK_DLLS} "${ZELVORA_SDK_PREFIX}/bin/Qt6Test.dll"
    DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
foreach(plugin ${ZELVORA_QT_PLUGINS})
    cmake_path(GET plugin PARENT_PATH kind)
    file(COPY "${ZELVORA_SDK_PREFIX}/plugins/${plugin}"
        DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${kind})
    install(FILES "${ZELVORA_SDK_PREFIX}/plugins/${plugin}" DESTINATION ${CMAKE_INSTALL_BINDIR}/${kind})
endforeach()
install(FILES ${ZELVORA_SDK_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
if(EXISTS ${ZELVORA_QT_TRANSLATIONS})
    install(FILES ${ZELVORA_QT_TRANSLATIONS} DESTINATION translations)
endif()
install(DIRECTORY "${ZELVORA_SDK_PREFIX}/licenses/" DESTINATION licenses)
# Tesseract's German and English trained data: the library looks for tessdata/ beside the
# program when it is given no folder of its own.
file(COPY "${ZELVORA_SDK_PREFIX}/share/tessdata" DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(DIRECTORY "${ZELVORA_SDK_PREFIX}/share/tessdata" DESTINATION ${CMAKE_INSTALL_BINDIR})

include(packaging/windows/installer.cmake)
