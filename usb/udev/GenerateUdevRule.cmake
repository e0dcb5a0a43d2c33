# cmake -DHEADER=<DeviceIds.h> -DOUTPUT=<rules file> -P GenerateUdevRule.cmake
# Writes the udev rule for every instrument in the ids header: each product id with the
# vendor id whose name begins its own (kKL450VendorId for kKL450BootLoaderProductId),
# else the shared vendor id kQuenraVendorId. Release numbers are not matched: the
# boot loader of the KL450 keeps the instrument's ids.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../DeviceIds.cmake)
qnd_read_device_ids(${HEADER})

set(vendors "")
foreach(name ${QND_ID_NAMES})
  if(name MATCHES "^k(.+)VendorId$")
    list(APPEND vendors ${CMAKE_MATCH_1})
  endif()
endforeach()

set(rules "")
set(pairs "")
foreach(name ${QND_ID_NAMES})
  if(NOT name MATCHES "^k(.+)ProductId$")
    continue()
  endif()
  set(model ${CMAKE_MATCH_1})
  set(vendor Quenra)
  set(longest 0)
  foreach(candidate ${vendors})
    string(LENGTH ${candidate} length)
    string(FIND ${model} ${candidate} at)
    if(at EQUAL 0 AND length GREATER longest)
      set(vendor ${candidate})
      set(longest ${length})
    endif()
  endforeach()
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
