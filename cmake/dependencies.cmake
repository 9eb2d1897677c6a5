# SPDX-License-Identifier: BSD-2-Clause
# Copyright (c) 2026 the gravlok developers
# Finding what the build needs, and saying how to get what is missing: a
# newcomer sees the Debian package to install, not pkg-config's "A required
# package was not found". scripts/install-deps installs the same packages
# (its "build" tier): keep the two in step.

set(GRAVLOK_INSTALL_HINT "sudo scripts/install-deps build")

# gravlok_missing(WHAT PACKAGES): stops the configuration, naming the missing
# WHAT and the command that installs it.
function(gravlok_missing what packages)
  message(FATAL_ERROR "${what} not found: run sudo apt-get install ${packages} "
                      "(or ${GRAVLOK_INSTALL_HINT}, which installs everything the build needs)")
endfunction()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  gravlok_missing("pkg-config" "pkg-config")
endif()

# gravlok_require_modules(PREFIX MODULE=DEBIAN_PACKAGE...): pkg_check_modules
# (PREFIX, with the imported target PkgConfig::PREFIX) over every MODULE; when
# any is missing, the configuration stops naming each missing module and the
# packages that bring them, all in one line. A macro, so that PREFIX_* reach
# the caller as they do from pkg_check_modules.
macro(gravlok_require_modules prefix)
  set(_gravlok_modules)
  set(_gravlok_packages)
  foreach(_gravlok_pair ${ARGN})
    string(REPLACE "=" ";" _gravlok_parts "${_gravlok_pair}")
    list(GET _gravlok_parts 0 _gravlok_module)
    list(GET _gravlok_parts 1 _gravlok_package)
    list(APPEND _gravlok_modules ${_gravlok_module})
    list(APPEND _gravlok_packages ${_gravlok_package})
  endforeach()
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${_gravlok_modules})
  if(NOT ${prefix}_FOUND)
    set(_gravlok_missing_modules)
    set(_gravlok_missing_packages)
    foreach(_gravlok_module _gravlok_package IN ZIP_LISTS _gravlok_modules _gravlok_packages)
      pkg_check_modules(_GRAVLOK_ONE QUIET ${_gravlok_module})
      if(NOT _GRAVLOK_ONE_FOUND)
        list(APPEND _gravlok_missing_modules ${_gravlok_module})
        list(APPEND _gravlok_missing_packages ${_gravlok_package})
      endif()
    endforeach()
    # Found one by one but not together: versions that do not fit each other.
    if(NOT _gravlok_missing_modules)
      set(_gravlok_missing_modules ${_gravlok_modules})
      set(_gravlok_missing_packages ${_gravlok_packages})
    endif()
    list(JOIN _gravlok_missing_modules " and " _gravlok_what)
    list(JOIN _gravlok_missing_packages " " _gravlok_install)
    gravlok_missing("${_gravlok_what}" "${_gravlok_install}")
  endif()
endmacro()
