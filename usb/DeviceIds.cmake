# qnd_read_device_ids(<header>)
# Reads the USB ids from the ids header, the one place they are written, so that the
# build (bundle information, the udev rule) takes them from there too. For every
# `constexpr std::uint16_t kName = <value>;` (a number or the name of an earlier one)
# it sets, in the caller's scope:
#   QND_ID_<kName>      the value in decimal
#   QND_IDHEX_<kName>   the value as four lower-case hex digits, as udev shows ids
#   QND_ID_NAMES        every name read, in the header's order
include_guard(GLOBAL)
function(qnd_read_device_ids header)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # A changed id configures the build again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  endif()
  file(STRINGS ${header} lines REGEX "constexpr std::uint16_t k[A-Za-z0-9_]+ = ")
  set(names "")
  foreach(line ${lines})
    if(NOT line MATCHES "constexpr std::uint16_t (k[A-Za-z0-9_]+) = ([A-Za-z0-9_]+);")
      message(FATAL_ERROR "${header}: cannot read the id in: ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(value MATCHES "^k")
      if(NOT DEFINED QND_ID_${value})
        message(FATAL_ERROR "${header}: ${name} names ${value}, which is not defined before it")
      endif()
      set(value ${QND_ID_${value}})
    endif()
    math(EXPR decimal "${value}")
    if(decimal LESS 0 OR decimal GREATER 65535)
      message(FATAL_ERROR "${header}: ${name} = ${value} is not a 16-bit id")
    endif()
    math(EXPR hex "${decimal} + 65536" OUTPUT_FORMAT HEXADECIMAL) # keeps the leading zeros
    string(SUBSTRING ${hex} 3 4 hex)
    string(TOLOWER ${hex} hex)
    set(QND_ID_${name} ${decimal})
    set(QND_ID_${name} ${decimal} PARENT_SCOPE)
    set(QND_IDHEX_${name} ${hex} PARENT_SCOPE)
    list(APPEND names ${name})
  endforeach()
  set(QND_ID_NAMES ${names} PARENT_SCOPE)
endfunction()
