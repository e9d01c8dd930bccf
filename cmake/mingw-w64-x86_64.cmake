# The 64-bit Windows build: mingw-w64's cross compiler (the POSIX thread model,
# for std::thread and std::mutex) with its own Windows headers and import
# libraries. Its programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
