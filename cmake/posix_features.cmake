# What a POSIX system gives calpage, found by configure checks and named
# in configure's output: how the copy is put in the page's place, how it
# is locked, how a page's attributes reach it, how links and folders are
# opened. Linux's own calls (O_PATH, renameat2, open-file-description
# locks, /proc/locks, fstatfs's file system names) are used where found;
# CALPAGE_PORTABLE=ON builds as though none were, as on another POSIX
# system, so that a Linux suite runs the paths those systems take. The
# checks ignore the warning flags a build is given (-w), so that -Werror
# in CMAKE_CXX_FLAGS cannot turn a feature off.
include(CheckCXXSourceCompiles)
include(CheckIncludeFileCXX)
include(CheckStructHasMember)

option(CALPAGE_PORTABLE
       "Build without Linux's own calls, as on another POSIX system" OFF)

set(CMAKE_REQUIRED_FLAGS -w)
set(CMAKE_REQUIRED_QUIET ON)
check_struct_has_member("struct stat" st_mtimespec sys/stat.h
                        CALPAGE_HAVE_ST_MTIMESPEC LANGUAGE CXX)
# Linux's extended-attribute calls, which carry its access control list
# in Linux's own format; another system's calls of the same names (NetBSD)
# are not taken for them.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  check_cxx_source_compiles("
  #include <sys/types.h>
  #include <sys/xattr.h>
  int main() {
    char names[1];
    return flistxattr(0, names, sizeof names) < 0 ||
           fremovexattr(0, \"user.x\") < 0 ||
           fsetxattr(0, \"user.x\", names, 0, 0) < 0 ||
           fgetxattr(0, \"user.x\", names, sizeof names) < 0;
  }"
  CALPAGE_HAVE_XATTR)
endif()
set(calpage_linux_features CALPAGE_HAVE_O_PATH CALPAGE_HAVE_RENAMEAT2
    CALPAGE_HAVE_RENAMEAT2_SYSCALL CALPAGE_HAVE_OFD_LOCKS
    CALPAGE_HAVE_FSTATFS_NAMES)
if(CALPAGE_PORTABLE)
  foreach(feature IN LISTS calpage_linux_features)
    set(${feature} OFF)
  endforeach()
else()
  # Linux's bare handle, whose link can be read through it (readlinkat
  # with an empty name); FreeBSD's O_PATH is not taken for it.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    check_cxx_source_compiles("
      #include <fcntl.h>
      int main() { return O_PATH; }"
      CALPAGE_HAVE_O_PATH)
  endif()
  check_cxx_source_compiles("
    #include <fcntl.h>
    #include <stdio.h>
    int main() { return renameat2(0, \"a\", 0, \"b\", RENAME_EXCHANGE); }"
    CALPAGE_HAVE_RENAMEAT2)
  # A C library without renameat2 (musl) on a kernel that has it: the
  # system call, with the flags the kernel's headers give.
  if(NOT CALPAGE_HAVE_RENAMEAT2)
    check_cxx_source_compiles("
      #include <linux/fs.h>
      #include <sys/syscall.h>
      #include <unistd.h>
      int main() {
        return static_cast<int>(syscall(SYS_renameat2, 0, \"a\", 0, \"b\",
                                        RENAME_EXCHANGE | RENAME_NOREPLACE));
      }"
      CALPAGE_HAVE_RENAMEAT2_SYSCALL)
  endif()
  check_cxx_source_compiles("
    #include <fcntl.h>
    int main() { return F_OFD_SETLK; }"
    CALPAGE_HAVE_OFD_LOCKS)
  check_cxx_source_compiles("
    #include <sys/vfs.h>
    int main() {
      struct statfs system {};
      return fstatfs(0, &system) == 0 && system.f_type == 0x9fa0;
    }"
    CALPAGE_HAVE_FSTATFS_NAMES)
endif()
# Where the access control lists are not Linux's: how to tell that a page
# carries one, so that the run refuses it rather than renew it more open
# (macOS's extended entries; the BSDs' NFSv4 and POSIX.1e lists).
if(NOT CALPAGE_HAVE_XATTR)
  check_include_file_cxx(sys/acl.h CALPAGE_HAVE_SYS_ACL_H)
  check_cxx_source_compiles("
    #include <sys/types.h>
    #include <sys/acl.h>
    int main() {
      acl_t acl = acl_get_fd_np(0, ACL_TYPE_EXTENDED);
      return acl_free(acl);
    }"
    CALPAGE_HAVE_ACL_EXTENDED_NP)
  check_cxx_source_compiles("
    #include <sys/types.h>
    #include <sys/acl.h>
    #include <unistd.h>
    int main() {
      int trivial = 0;
      acl_t acl = acl_get_fd_np(0, fpathconf(0, _PC_ACL_NFS4) > 0
                                       ? ACL_TYPE_NFS4 : ACL_TYPE_ACCESS);
      return acl_is_trivial_np(acl, &trivial) +
             static_cast<int>(fpathconf(0, _PC_ACL_EXTENDED)) + acl_free(acl);
    }"
    CALPAGE_HAVE_ACL_IS_TRIVIAL_NP)
  if(CALPAGE_HAVE_SYS_ACL_H AND NOT CALPAGE_HAVE_ACL_EXTENDED_NP
     AND NOT CALPAGE_HAVE_ACL_IS_TRIVIAL_NP)
    message(FATAL_ERROR "This system keeps access control lists "
            "(sys/acl.h), which calpage can neither copy nor find on a "
            "page: renewed pages could come out more open. See "
            "CMakeFiles/CMakeConfigureLog.yaml.")
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)

if(CALPAGE_HAVE_RENAMEAT2 OR CALPAGE_HAVE_RENAMEAT2_SYSCALL)
  set(CALPAGE_HAVE_RENAME_EXCHANGE ON)
endif()

# Linux has every call; a Linux build without one would lose a guarantee
# unseen (the exchange keeps an editor's late save, the attribute calls
# the access control list), so it does not configure, unless it is the
# portable build, which leaves them out on purpose.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CALPAGE_PORTABLE)
  if(NOT CALPAGE_HAVE_RENAME_EXCHANGE)
    message(FATAL_ERROR "Neither the C library's renameat2 nor the system "
            "call with the kernel's <linux/fs.h> was found: without the "
            "exchange an editor's save during a run would be lost. See "
            "CMakeFiles/CMakeConfigureLog.yaml.")
  endif()
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CALPAGE_HAVE_XATTR)
  message(FATAL_ERROR "Linux's extended-attribute calls (sys/xattr.h) "
          "were not found: without them a renewed page would lose its "
          "access control list. See CMakeFiles/CMakeConfigureLog.yaml.")
endif()

# What the build chose, a line each.
if(CALPAGE_HAVE_RENAMEAT2)
  set(choice "exchange with the page (the C library's renameat2)")
elseif(CALPAGE_HAVE_RENAMEAT2_SYSCALL)
  string(CONCAT choice "exchange with the page (the renameat2 system call, "
         "which the C library lacks)")
else()
  string(CONCAT choice "rename over the page (renameat): an editor's save "
         "between the last check and the rename is lost")
endif()
message(STATUS "calpage: replacement: ${choice}")
if(CALPAGE_HAVE_OFD_LOCKS)
  set(choice "flock, or an open-file-description lock where flock is refused")
else()
  set(choice "flock alone")
endif()
message(STATUS "calpage: folder lock: flock on the page's folder; copy lock: "
        "${choice}")
if(CALPAGE_HAVE_XATTR)
  string(CONCAT choice "owner, group, bits, extended attributes and the "
         "access control list (Linux's extended-attribute calls)")
elseif(CALPAGE_HAVE_ACL_EXTENDED_NP OR CALPAGE_HAVE_ACL_IS_TRIVIAL_NP)
  string(CONCAT choice "owner, group and bits; a page with an access "
         "control list is refused (\"Cannot keep the ACL of PAGE\")")
else()
  set(choice "owner, group and bits (the system keeps no access control lists)")
endif()
message(STATUS "calpage: attributes: ${choice}")
if(CALPAGE_HAVE_O_PATH)
  set(choice "links read through O_PATH")
else()
  set(choice "links read by name")
endif()
if(CALPAGE_HAVE_FSTATFS_NAMES)
  string(APPEND choice "; pseudo file systems known by fstatfs")
else()
  string(APPEND choice "; pseudo file systems not told apart")
endif()
message(STATUS "calpage: paths: ${choice}")

foreach(feature CALPAGE_HAVE_ST_MTIMESPEC CALPAGE_HAVE_XATTR
        CALPAGE_HAVE_RENAME_EXCHANGE CALPAGE_HAVE_ACL_EXTENDED_NP
        CALPAGE_HAVE_ACL_IS_TRIVIAL_NP ${calpage_linux_features})
  if(${feature})
    target_compile_definitions(calpage_core PRIVATE ${feature})
  endif()
endforeach()
# The tests know a build that leaves Linux's calls out on purpose.
if(CALPAGE_PORTABLE)
  target_compile_definitions(calpage_core PUBLIC CALPAGE_PORTABLE)
endif()
