# Fails when anything linked into PROGRAM calls a function that needs shared libraries at
# run time: the C library's name services (users, groups, hosts, services...), which load
# their modules as shared libraries, dlopen itself, and iconv_open, which loads its
# converters. In a static program they would find nothing on the target, or a C library of
# another version; a dynamic program is held to the same, so that neither comes to rely on
# them. It reads the cross reference table of the link's map (ld -Map FILE --cref), which
# names every file that refers to a symbol: the C library's own start-up code holds dlopen
# without calling it, which no list of defined symbols tells apart. On failure PROGRAM is
# removed, so that no later build takes it for finished.
#
#   cmake -DMAP=file.map -DPROGRAM=file -P static-refs.cmake
cmake_minimum_required(VERSION 3.20)
set(needs_shared
  getpwnam getpwnam_r getpwuid getpwuid_r getpwent getpwent_r
  getgrnam getgrnam_r getgrgid getgrgid_r getgrent getgrent_r getgrouplist initgroups
  getspnam getspnam_r getspent getspent_r
  gethostbyname gethostbyname_r gethostbyname2 gethostbyname2_r gethostbyaddr
  gethostbyaddr_r gethostent gethostent_r getaddrinfo getnameinfo
  getservbyname getservbyname_r getservbyport getservbyport_r getservent getservent_r
  getprotobyname getprotobyname_r getprotobynumber getprotobynumber_r getprotoent
  getnetbyname getnetbyaddr getnetent getrpcbyname getrpcbynumber getrpcent
  getaliasbyname getaliasent getnetgrent setnetgrent innetgr
  ether_hostton ether_ntohost getpublickey getsecretkey
  dlopen dlmopen iconv_open)

file(STRINGS ${MAP} lines)
list(FIND lines "Cross Reference Table" at)
if(at LESS 0)
  message(FATAL_ERROR "${MAP}: the link map has no cross reference table")
endif()
# A symbol's entry is its name and the file that defines it, on one line or, for a long
# name, on two; every further line of the entry, indented, is a file that refers to it.
set(found "")
set(name "")
set(definer TRUE)
list(SUBLIST lines ${at} -1 lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ \t]+)")
    set(name ${CMAKE_MATCH_1})
    set(definer TRUE)
    if(NOT line MATCHES "^[^ \t]+[ \t]+[^ \t]")
      set(definer FALSE)  # a long name: the definer comes on the next line
    endif()
  elseif(line MATCHES "^[ \t]+([^ \t].*)$")
    if(NOT definer)
      set(definer TRUE)
    elseif(name IN_LIST needs_shared)
      list(APPEND found "${name} (${CMAKE_MATCH_1})")
    endif()
  endif()
endforeach()
if(found)
  list(JOIN found ", " names)
  file(REMOVE ${PROGRAM})
  # One unwrapped line, as a compiler's error, then the failure.
  message(NOTICE "${PROGRAM}: calls what needs shared libraries at run time: ${names}")
  message(FATAL_ERROR "${PROGRAM} removed")
endif()
