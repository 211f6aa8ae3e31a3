# Makes the imported target XRT::xrt_coreutil available.
#
# An XRT install that ships its own CMake package is used as it is. Otherwise
# the header <xrt/xrt_bo.h> and the library xrt_coreutil are looked up
# directly: Debian's libxrt-dev puts the header at
# /usr/include/xrt/xrt/xrt_bo.h, so the include directory is /usr/include/xrt,
# and its pkg-config file cannot be used.

if(NOT TARGET XRT::xrt_coreutil)
  find_package(XRT CONFIG QUIET)
  if(TARGET XRT::xrt_coreutil AND XRT_INCLUDE_DIRS)
    set_property(TARGET XRT::xrt_coreutil APPEND PROPERTY
      INTERFACE_INCLUDE_DIRECTORIES "${XRT_INCLUDE_DIRS}")
  endif()
endif()

if(NOT TARGET XRT::xrt_coreutil)
  find_path(GORVEL_XRT_INCLUDE_DIR
    NAMES xrt/xrt_bo.h
    HINTS ENV XILINX_XRT
    PATHS /opt/xilinx/xrt
    PATH_SUFFIXES include/xrt include xrt)
  find_library(GORVEL_XRT_COREUTIL_LIBRARY
    NAMES xrt_coreutil
    HINTS ENV XILINX_XRT
    PATHS /opt/xilinx/xrt
    PATH_SUFFIXES lib lib64)
  mark_as_advanced(GORVEL_XRT_INCLUDE_DIR GORVEL_XRT_COREUTIL_LIBRARY)
  if(GORVEL_XRT_INCLUDE_DIR AND GORVEL_XRT_COREUTIL_LIBRARY)
    add_library(XRT::xrt_coreutil UNKNOWN IMPORTED)
    set_target_properties(XRT::xrt_coreutil PROPERTIES
      IMPORTED_LOCATION "${GORVEL_XRT_COREUTIL_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${GORVEL_XRT_INCLUDE_DIR}")
  endif()
endif()

if(TARGET XRT::xrt_coreutil)
  set(GORVEL_XRT_FOUND TRUE)
else()
  set(GORVEL_XRT_FOUND FALSE)
endif()
