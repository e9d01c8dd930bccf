# The 32-bit build: the same sources with -m32; its programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu)
# The programs find the 32-bit libpcap (unpacked by scripts/setup.sh, never
# installed) and the libraries it needs through the guest's library path.
if(QV_X86_PCAP_ROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386;-L;/;-E;
    LD_LIBRARY_PATH=${QV_X86_PCAP_ROOT}/lib/i386-linux-gnu:${QV_X86_PCAP_ROOT}/usr/lib/i386-linux-gnu)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386;-L;/)
endif()
