# cmake -DHEADER=<DeviceIds.h> -DOUTPUT=<rules file> -P GenerateUdevRule.cmake
# Writes the udev rule for every instrument in the ids header: each product id with the
# vendor id declared last before it, as the header groups them. The test vendor's
# devices (kTestVendorId: simulation equipment) are no instruments and get no line.
# Release numbers are not matched: the boot loader of the KL450 keeps its ids.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../DeviceIds.cmake)
qnd_read_device_ids(${HEADER})

set(rules "")
set(pairs "")
set(vendor "")
foreach(name ${QND_ID_NAMES})
  if(name MATCHES "^k(.+)VendorId$")
    set(vendor ${CMAKE_MATCH_1})
    continue()
  endif()
  if(NOT name MATCHES "^k(.+)ProductId$" OR vendor STREQUAL "Test")
    continue()
  endif()
  set(model ${CMAKE_MATCH_1})
  if(NOT DEFINED QND_IDHEX_k${vendor}VendorId)
    message(FATAL_ERROR "${HEADER}: no vendor id for ${name}")
  endif()
  set(pair "${QND_IDHEX_k${vendor}VendorId}:${QND_IDHEX_${name}}")
  if(pair IN_LIST pairs)
    continue() # another name for ids already listed
  endif()
  list(APPEND pairs ${pair})
  string(APPEND rules "# ${model}\n"
         "ATTR{idVendor}==\"${QND_IDHEX_k${vendor}VendorId}\", ATTR{idProduct}==\"${QND_IDHEX_${name}}\", "
         "ENV{COLOR_MEASUREMENT_DEVICE}=\"1\", TAG+=\"uaccess\"\n")
endforeach()
if(NOT pairs)
  message(FATAL_ERROR "${HEADER}: no instrument ids found")
endif()

file(WRITE ${OUTPUT}.new
"# Colour-measurement instruments served by qndd. The console user's plug-in processes
# open them (uaccess); colour tools recognise them by COLOR_MEASUREMENT_DEVICE.
# Generated from usb/include/qnd/usb/DeviceIds.h when the project is built: change
# the ids there, not here.

ACTION==\"remove\", GOTO=\"qnd_instruments_end\"
SUBSYSTEM!=\"usb\", GOTO=\"qnd_instruments_end\"
ENV{DEVTYPE}!=\"usb_device\", GOTO=\"qnd_instruments_end\"

${rules}
LABEL=\"qnd_instruments_end\"
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
