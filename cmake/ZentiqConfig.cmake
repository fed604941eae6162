# Build-time constants of the controller family. They are fixed when the
# program is built; there is no run-time configuration.

# The maker's USB vendor id. The default 0x5A54 ("ZT") is a placeholder for
# development with the emulated controller; set the real one when building for
# real controllers: -DZENTIQ_VENDOR_ID=0x1234. It must not be 0x0483: that
# vendor is accepted only with product 0x5750.
set(ZENTIQ_VENDOR_ID "0x5A54" CACHE STRING "USB vendor id of the controller's maker (16-bit, hex)")

# Identity table and serial table: sixteen 32-bit words each, indexed by the
# low four bits of an identity word. A controller passes the identity check and
# accepts its serial words only when its firmware uses the same values.
set(ZENTIQ_ID_TABLE
  "0x5A17C3E1,0x8B24D0F2,0x3C9E1A05,0xE1706B4D,0x47D2F816,0x9A0B3C7E,0x2F6581A9,0xD43E07C2,0x61B9E54F,0xB80C2D93,0x0E57A1B6,0x73F46C28,0xC6218F5A,0x19AD70E4,0xA4E3925B,0x5F0816CD"
  CACHE STRING "Identity check table: 16 comma-separated 32-bit words")
set(ZENTIQ_SERIAL_TABLE
  "0x13579BDF,0x2468ACE0,0xF0E1D2C3,0xB4A59687,0x0F1E2D3C,0x4B5A6978,0x8796A5B4,0xC3D2E1F0,0x1A2B3C4D,0x5E6F7081,0x92A3B4C5,0xD6E7F809,0x3141592F,0x27182818,0x16180339,0x14142135"
  CACHE STRING "App_Serial derivation table: 16 comma-separated 32-bit words")

foreach(_table ZENTIQ_ID_TABLE ZENTIQ_SERIAL_TABLE)
  string(REPLACE "," ";" _words "${${_table}}")
  list(LENGTH _words _n)
  if(NOT _n EQUAL 16)
    message(FATAL_ERROR "${_table} must hold exactly 16 words, it holds ${_n}")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/zentiq_config.h.in
               ${CMAKE_BINARY_DIR}/generated/zentiq_config.h @ONLY)
