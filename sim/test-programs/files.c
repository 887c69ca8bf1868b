/*
 * Asks for the identity of the simulator's files the ways C programs do:
 * stat() and its relatives (the old __xstat entry points of programs built
 * against glibc before 2.33 too), access(), readlink() of /proc/self/fd,
 * the sysfs attributes, fopen(), openat() relative to /dev, and duplicated
 * descriptors. It prints one JSON object a line,
 * {"case": NAME, "ret": R, "errno": "EXXX" | null, ...}, for the test to
 * compare with what the kernel would answer. Argument: the group to run.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

/* Names the errors these cases can tell apart. Any other code prints as "other", and so does 0, so
   a case that expects a new error needs its own entry here first. */
static const char* errno_name(int e) {
  switch (e) {
    case ENOENT:
      return "ENOENT";
    case EACCES:
      return "EACCES";
    case EINVAL:
      return "EINVAL";
    case ENOTDIR:
      return "ENOTDIR";
    case EBADF:
      return "EBADF";
    case EFAULT:
      return "EFAULT";
    case EBUSY:
      return "EBUSY";
    case ELOOP:
      return "ELOOP";
    case EEXIST:
      return "EEXIST";
    case ENOTTY:
      return "ENOTTY";
    case ENODATA:
      return "ENODATA";
    case ENOSYS:
      return "ENOSYS";
    default:
      return "other";
  }
}

/* Opens a JSON object and leaves it unclosed, so a caller can append fields that start with a
   comma before end() closes it. err counts only when ret is negative. It is passed in because the
   printf calls here may change errno. */
static void begin(const char* name, long ret, int err) {
  printf("{\"case\":\"%s\",\"ret\":%ld,\"errno\":", name, ret);
  if (ret < 0) {
    printf("\"%s\"", errno_name(err));
  } else {
    printf("null");
  }
}

/* Each begin() needs one end(), with no other case printed in between, or the line is no longer
   one JSON object. */
static void end(void) { printf("}\n"); }

/* Sorts by the S_IFMT bits alone, so permissions don't matter. "none" is for a mode without type
   bits, which is what an anonymous inode such as an eventfd reports. */
static const char* type_of(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFCHR:
      return "chr";
    case S_IFDIR:
      return "dir";
    case S_IFREG:
      return "reg";
    case S_IFLNK:
      return "lnk";
    case 0:
      return "none";
    default:
      return "other";
  }
}

/* A stat result: type, permission bits, device number, size, owner. */
static void print_stat(const char* name, int ret, const struct stat* st) {
  /* Callers put the stat call itself in the argument list, so errno is still that call's on entry.
     It must be saved before anything is printed. */
  int err = errno;
  begin(name, ret, err);
  /* After a failure st may still hold the result of an earlier case, so its fields are printed
     only on success. */
  if (ret == 0) {
    /* The permission bits come out in decimal: 0660 is printed as 432. The group is compared with
       the process's own instead of being printed, so the output doesn't depend on the group number
       of the machine. */
    printf(
        ",\"type\":\"%s\",\"perm\":%u,\"rdev\":\"%u:%u\",\"size\":%lld,\"uid\":%u,\"gidIsMine\":%s,"
        "\"nlink\":%lu,\"ino\":%llu",
        type_of(st->st_mode), (unsigned)(st->st_mode & 07777), major(st->st_rdev),
        minor(st->st_rdev), (long long)st->st_size, (unsigned)st->st_uid,
        st->st_gid == getgid() ? "true" : "false", (unsigned long)st->st_nlink,
        (unsigned long long)st->st_ino);
  }
  end();
}

/* Takes the result of a call made in the argument list and reads errno straight after it. A result
   of zero or more prints errno as null, whatever value was left over. */
static void print_ret(const char* name, long ret) {
  int err = errno;
  begin(name, ret, err);
  end();
}

/* The text of a file read with open() and read(). */
static void print_read(const char* name, const char* path) {
  char buf[256] = {0};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  int err = errno;
  /* Makes a single read of at most 255 bytes, so longer text is cut. A failed open gives n = -1,
     which also skips the text below. */
  long n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
  /* The error reported belongs to the last call made: that of read() once the file is open, that
     of open() otherwise. */
  if (fd >= 0) err = errno;
  begin(name, fd < 0 ? -1 : n, err);
  if (n >= 0) {
    printf(",\"text\":\"");
    for (long i = 0; i < n; ++i) {
      /* A raw newline would split the JSON line, so it is escaped. Nothing else is, which suits
         text without quotes, backslashes or other control characters. */
      if (buf[i] == '\n') {
        printf("\\n");
      } else {
        putchar(buf[i]);
      }
    }
    printf("\"");
  }
  end();
  if (fd >= 0) close(fd);
}

static void print_link(const char* name, const char* path) {
  char buf[256] = {0};
  /* readlink() doesn't terminate its result. The zeroed buffer and the byte held back from the
     size do, so buf can be printed as a string. */
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  int err = errno;
  begin(name, n, err);
  if (n >= 0) printf(",\"target\":\"%s\"", buf);
  end();
}

/* GPIO_GET_CHIPINFO_IOCTL on a descriptor: whether it reaches the chip. */
static void print_chipinfo(const char* name, int fd) {
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  /* On a descriptor that is -1 or belongs to something else the ioctl fails, and the case then
     shows the error instead of a name and a line count. */
  int ret = ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
  int err = errno;
  begin(name, ret, err);
  if (ret == 0) printf(",\"name\":\"%s\",\"lines\":%u", info.name, info.lines);
  end();
}

static void print_lineinfo(const char* name, int chip, unsigned offset) {
  struct gpioline_info info;
  memset(&info, 0, sizeof info);
  /* The offset is the input of this request; the kernel interface fills in the other fields. The
     flags and the consumer label are how the cases below see whether a line is held. */
  info.line_offset = offset;
  int ret = ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &info);
  int err = errno;
  begin(name, ret, err);
  if (ret == 0) printf(",\"flags\":%u,\"consumer\":\"%s\"", info.flags, info.consumer);
  end();
}

/* Requests one line as an output and returns the new handle descriptor, or -1 with errno set by
   the ioctl. The caller owns the handle, and the line stays held until its last descriptor closes.
   The zeroed request makes 0 the initial value. */
static int request_output(int chip, unsigned offset, const char* consumer) {
  struct gpiohandle_request req;
  memset(&req, 0, sizeof req);
  req.lineoffsets[0] = offset;
  req.lines = 1;
  req.flags = GPIOHANDLE_REQUEST_OUTPUT;
  /* The label is cut to leave the last byte of the zeroed field alone, so it stays terminated. */
  strncpy(req.consumer_label, consumer, sizeof req.consumer_label - 1);
  if (ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) != 0) return -1;
  return req.fd;
}

/* Sets the line, then reads it back through the same handle, so the printed value is what the line
   reports and not just what was asked for. */
static void print_set_value(const char* name, int handle, int value) {
  struct gpiohandle_data data;
  memset(&data, 0, sizeof data);
  data.values[0] = (unsigned char)value;
  int ret = ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data);
  int err = errno;
  /* Without this clearing, a read that filled in nothing would still show the value just set. With
     value 1, data goes from 1 to 0 and must be brought back to 1 by the second ioctl. */
  memset(&data, 0, sizeof data);
  int got = ret == 0 ? ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) : -1;
  /* Reports whichever step failed: a failed set gives its own result and the saved error, while a
     failed read gives got and the present errno. Only when both succeed is there a value. */
  begin(name, ret == 0 ? got : ret, ret == 0 ? errno : err);
  if (ret == 0 && got == 0) printf(",\"value\":%d", data.values[0]);
  end();
}

/* The leading int of these entry points is the version of struct stat the caller was built for;
   the calls below pass 1. */
typedef int (*xstat_fn)(int, const char*, struct stat*);
typedef int (*fxstat_fn)(int, int, struct stat*);
typedef int (*fxstatat_fn)(int, int, const char*, struct stat*, int);

static void group_stat(void) {
  struct stat st;
  /* The list mixes device names with /dev/null, a real device. "gpiochip00" is a different file
     name from "gpiochip0", although its suffix read as a number would be the same. */
  static const char* const paths[] = {"/dev/gpiochip0",  "/dev/gpiochip1", "/dev/spidev0.0",
                                      "/dev/spidev0.1",  "/dev/gpiochip7", "/dev/spidev9.9",
                                      "/dev/gpiochip00", "/dev/null"};
  char name[64];
  for (size_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
    errno = 0;
    snprintf(name, sizeof name, "stat %s", paths[i]);
    print_stat(name, stat(paths[i], &st), &st);
    snprintf(name, sizeof name, "lstat %s", paths[i]);
    print_stat(name, lstat(paths[i], &st), &st);
  }
  struct stat64 st64;
  /* print_stat() takes a struct stat, so the stat64 cases print their own fields. The result is
     stored first because C doesn't fix the order in which arguments are evaluated, and errno must
     be read after the call. */
  int r = stat64("/dev/spidev0.1", &st64);
  begin("stat64 /dev/spidev0.1", r, errno);
  if (r == 0)
    printf(",\"type\":\"%s\",\"rdev\":\"%u:%u\"", type_of(st64.st_mode), major(st64.st_rdev),
           minor(st64.st_rdev));
  end();
  r = lstat64("/dev/gpiochip1", &st64);
  begin("lstat64 /dev/gpiochip1", r, errno);
  if (r == 0)
    printf(",\"type\":\"%s\",\"rdev\":\"%u:%u\"", type_of(st64.st_mode), major(st64.st_rdev),
           minor(st64.st_rdev));
  end();
  print_stat("fstatat AT_FDCWD /dev/gpiochip1", fstatat(AT_FDCWD, "/dev/gpiochip1", &st, 0), &st);
  print_stat("fstatat nofollow /dev/spidev0.0",
             fstatat(AT_FDCWD, "/dev/spidev0.0", &st, AT_SYMLINK_NOFOLLOW), &st);

  /* statx, as a program and as libuv (syscall()) call it. */
  struct statx sx;
  for (int through_syscall = 0; through_syscall < 2; ++through_syscall) {
    /* Cleared on each pass, so the second call can't appear to succeed with the fields of the
       first. */
    memset(&sx, 0, sizeof sx);
    int ret = through_syscall
                  ? (int)syscall(SYS_statx, AT_FDCWD, "/dev/spidev0.1", 0, STATX_BASIC_STATS, &sx)
                  : statx(AT_FDCWD, "/dev/spidev0.1", 0, STATX_BASIC_STATS, &sx);
    begin(through_syscall ? "syscall statx /dev/spidev0.1" : "statx /dev/spidev0.1", ret, errno);
    if (ret == 0) {
      /* stx_mask tells which fields were filled in. "basic" is true only when every bit of
         STATX_BASIC_STATS is set, not just some of them. */
      printf(",\"type\":\"%s\",\"perm\":%u,\"rdev\":\"%u:%u\",\"basic\":%s", type_of(sx.stx_mode),
             sx.stx_mode & 07777u, sx.stx_rdev_major, sx.stx_rdev_minor,
             (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS ? "true" : "false");
    }
    end();
  }
  errno = 0;
  print_ret("statx missing", statx(AT_FDCWD, "/dev/gpiochip9", 0, STATX_BASIC_STATS, &sx));
  print_ret("syscall statx missing",
            syscall(SYS_statx, AT_FDCWD, "/dev/gpiochip9", 0, STATX_BASIC_STATS, &sx));
#ifdef SYS_newfstatat
  print_stat("syscall newfstatat /dev/gpiochip0",
             (int)syscall(SYS_newfstatat, AT_FDCWD, "/dev/gpiochip0", &st, 0), &st);
#endif

  /* The entry points of glibc before 2.33, as an old program finds them. */
  xstat_fn xstat = (xstat_fn)dlsym(RTLD_DEFAULT, "__xstat");
  xstat_fn lxstat = (xstat_fn)dlsym(RTLD_DEFAULT, "__lxstat");
  /* The 64-bit variant is called with a plain struct stat, which relies on both structures having
     the same layout, as they do on 64-bit Linux. */
  xstat_fn xstat64 = (xstat_fn)dlsym(RTLD_DEFAULT, "__xstat64");
  fxstat_fn fxstat = (fxstat_fn)dlsym(RTLD_DEFAULT, "__fxstat");
  fxstatat_fn fxstatat = (fxstatat_fn)dlsym(RTLD_DEFAULT, "__fxstatat");
  /* Looked up at run time because newer glibc headers no longer declare these functions. If even
     one is absent, the whole set is replaced by a single "old entry points" case. */
  if (xstat && lxstat && xstat64 && fxstat && fxstatat) {
    print_stat("__xstat /dev/gpiochip0", xstat(1, "/dev/gpiochip0", &st), &st);
    print_stat("__lxstat /dev/spidev0.0", lxstat(1, "/dev/spidev0.0", &st), &st);
    print_stat("__xstat64 /dev/gpiochip1", xstat64(1, "/dev/gpiochip1", &st), &st);
    print_stat("__xstat missing", xstat(1, "/dev/gpiochip5", &st), &st);
    print_stat("__xstat real", xstat(1, "/dev/null", &st), &st);
    int fd = open("/dev/spidev0.1", O_RDWR | O_CLOEXEC);
    print_stat("__fxstat spidev", fxstat(1, fd, &st), &st);
    close(fd);
    print_stat("__fxstatat gpiochip1", fxstatat(1, AT_FDCWD, "/dev/gpiochip1", &st, 0), &st);
  } else {
    print_ret("old entry points", -1);
  }

  /* The listing's inode numbers are stat's. */
  DIR* dir = opendir("/dev");
  /* Counts the entries compared, so that an empty list of mismatches can be told from a listing
     that had no devices in it. */
  int checked = 0;
  /* The object stays open during the whole loop, so nothing in the loop may print a case of its
     own. If opendir() failed, the loop is skipped and the line ends with an empty list and 0
     checked. */
  begin("listing inodes", dir == NULL ? -1 : 0, errno);
  printf(",\"mismatched\":[");
  int first = 1;
  for (struct dirent* e; dir != NULL && (e = readdir(dir)) != NULL;) {
    if (strncmp(e->d_name, "gpiochip", 8) != 0 && strncmp(e->d_name, "spidev", 6) != 0) continue;
    /* Large enough for "/dev/" (5), a name of up to 255 bytes and the terminator: 261 in all. */
    char path[300];
    snprintf(path, sizeof path, "/dev/%s", e->d_name);
    ++checked;
    /* An entry that is listed but can't be looked up counts as a mismatch too. */
    if (stat(path, &st) != 0 || st.st_ino != e->d_ino) {
      printf("%s\"%s\"", first ? "" : ",", e->d_name);
      first = 0;
    }
  }
  printf("],\"checked\":%d", checked);
  end();
  if (dir != NULL) closedir(dir);

  /* access(), as the kernel checks crw-rw---- of the program's group. */
  static const struct {
    /* The name is the label printed for the case. Mode 0100 is octal, 64, and so lies outside the
       bits R_OK, W_OK and X_OK (4, 2 and 1); the kernel refuses such a mode with EINVAL. */
    const char* name;
    const char* path;
    int mode;
  } modes[] = {
      {"access F_OK", "/dev/gpiochip0", F_OK},
      {"access R_OK|W_OK", "/dev/spidev0.0", R_OK | W_OK},
      {"access X_OK", "/dev/gpiochip0", X_OK},
      {"access bad mode", "/dev/gpiochip0", 0100},
      {"access missing", "/dev/gpiochip3", F_OK},
      {"access sysfs R_OK", "/sys/bus/gpio/devices/gpiochip0/dev", R_OK},
      {"access sysfs missing", "/sys/bus/gpio/devices/gpiochip4/dev", R_OK},
      {"access sysfs dir X_OK", "/sys/bus/gpio/devices/gpiochip1", X_OK},
      {"access real", "/dev/null", R_OK | W_OK},
  };
  for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    /* Cleared so that a failure which sets no errno shows as "other" and not as the error of the
       case before. */
    errno = 0;
    print_ret(modes[i].name, access(modes[i].path, modes[i].mode));
  }
  /* No extended attributes (ls -l asks for ACLs and security labels). */
  char value[64];
  errno = 0;
  print_ret("getxattr device",
            getxattr("/dev/gpiochip0", "system.posix_acl_access", value, sizeof value));
  print_ret("lgetxattr attribute", lgetxattr("/sys/bus/gpio/devices/gpiochip0/dev",
                                             "security.selinux", value, sizeof value));
  print_ret("listxattr device", listxattr("/dev/spidev0.0", value, sizeof value));
  print_ret("getxattr missing",
            getxattr("/dev/gpiochip8", "system.posix_acl_access", value, sizeof value));

  errno = 0;
  /* access() checks the real user and group; AT_EACCESS, euidaccess() and its synonym eaccess()
     check the effective ones. */
  print_ret("faccessat AT_EACCESS", faccessat(AT_FDCWD, "/dev/spidev0.1", R_OK | W_OK, AT_EACCESS));
  print_ret("euidaccess", euidaccess("/dev/gpiochip1", R_OK));
  print_ret("eaccess missing", eaccess("/dev/spidev3.0", R_OK));
}

static void group_fds(void) {
  struct stat st;
  int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
  int spi = open("/dev/spidev0.1", O_RDWR | O_CLOEXEC);
  print_stat("fstat chip", fstat(chip, &st), &st);
  print_stat("fstat spidev", fstat(spi, &st), &st);
  struct stat64 st64;
  int r = fstat64(spi, &st64);
  begin("fstat64 spidev", r, errno);
  if (r == 0)
    printf(",\"type\":\"%s\",\"rdev\":\"%u:%u\"", type_of(st64.st_mode), major(st64.st_rdev),
           minor(st64.st_rdev));
  end();
  /* With AT_EMPTY_PATH an empty path means the descriptor itself, so this must give the same
     identity as fstat(). */
  print_stat("fstatat AT_EMPTY_PATH chip", fstatat(chip, "", &st, AT_EMPTY_PATH), &st);
  struct statx sx;
  memset(&sx, 0, sizeof sx);
  r = (int)syscall(SYS_statx, spi, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
  begin("syscall statx AT_EMPTY_PATH spidev", r, errno);
  if (r == 0)
    printf(",\"type\":\"%s\",\"rdev\":\"%u:%u\"", type_of(sx.stx_mode), sx.stx_rdev_major,
           sx.stx_rdev_minor);
  end();
#ifdef SYS_fstat
  print_stat("syscall fstat chip", (int)syscall(SYS_fstat, chip, &st), &st);
#endif

  /* A line handle is an anon inode, as an eventfd is. */
  int handle = request_output(chip, 22, "files");
  /* st has to keep the handle's identity until it is compared with the eventfd's below, so no call
     in between may write to it. */
  print_stat("fstat handle", fstat(handle, &st), &st);
  struct stat ev;
  int efd = eventfd(0, EFD_CLOEXEC);
  /* Linux gives ordinary anonymous-inode files one shared inode, so inode number and device should
     both match those of the handle. */
  fstat(efd, &ev);
  begin("handle is the anon inode", 0, 0);
  printf(",\"same\":%s", st.st_ino == ev.st_ino && st.st_dev == ev.st_dev ? "true" : "false");
  end();
  close(efd);

  /* /proc/self/fd names the device. */
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", chip);
  print_link("readlink chip", path);
  snprintf(path, sizeof path, "/proc/%d/fd/%d", (int)getpid(), spi);
  print_link("readlink spidev by pid", path);
  snprintf(path, sizeof path, "/dev/fd/%d", handle);
  print_link("readlink handle", path);
  snprintf(path, sizeof path, "/proc/self/fd/%d", spi);
  /* path names spi here. stat() follows the link to the device, while lstat() describes the link
     itself, so the two cases should differ in type. */
  print_stat("stat /proc/self/fd spidev", stat(path, &st), &st);
  print_stat("lstat /proc/self/fd spidev", lstat(path, &st), &st);
  char buf[8] = {0};
  snprintf(path, sizeof path, "/proc/self/fd/%d", chip);
  /* The size is 4 on purpose, less than the buffer: readlink() cuts a longer target without an
     error. Of "/dev/gpiochip0" it would return 4 and leave "/dev". */
  long n = readlink(path, buf, 4);
  begin("readlink truncated", n, errno);
  printf(",\"target\":\"%.4s\"", buf);
  end();
  snprintf(path, sizeof path, "/proc/self/fd/%d", chip);
  char target[64] = {0};
  n = readlinkat(AT_FDCWD, path, target, sizeof target - 1);
  begin("readlinkat chip", n, errno);
  if (n >= 0) printf(",\"target\":\"%s\"", target);
  end();

  /* Duplicates share the open file: ioctls work on each number, and the
   * lines stay held until the last one closes. */
  int dup_handle = dup(handle);
  /* F_DUPFD_CLOEXEC picks the lowest free number from 100 up, while dup3() takes exactly 120. Both
     are checked for reaching the same chip. */
  int fdup_chip = fcntl(chip, F_DUPFD_CLOEXEC, 100);
  int dup3_chip = dup3(chip, 120, O_CLOEXEC);
  print_chipinfo("F_DUPFD_CLOEXEC chip", fdup_chip);
  print_chipinfo("dup3 chip", dup3_chip);
  /* A made-up result: 0 if the number respects the minimum, -1 if not. The errno passed is 0, so a
     failure prints "other". */
  begin("F_DUPFD at least 100", fdup_chip >= 100 ? 0 : -1, 0);
  end();
  print_set_value("set on dup", dup_handle, 1);
  close(handle);
  print_lineinfo("held by the dup", chip, 22);
  print_set_value("set after the first closed", dup_handle, 0);
  snprintf(path, sizeof path, "/proc/self/fd/%d", dup_handle);
  print_link("readlink dup", path);
  /* This was the last number of the handle, so the line should now be free and the next case
     should show it without its holder. */
  close(dup_handle);
  print_lineinfo("released with the last", chip, 22);

  /* dup2 onto a virtual number closes its open file. */
  handle = request_output(chip, 23, "files");
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  print_ret("dup2 over a handle", dup2(other, handle));
  print_lineinfo("released by dup2", chip, 23);
  /* The number is still open but now means /dev/null, so a GPIO request on it has to fail instead
     of reaching the old handle's chip. */
  print_chipinfo("ioctl on the replaced number", handle);
  close(handle);
  close(other);
  int dup2_chip = dup2(chip, 130);
  /* The open file lives on through the duplicates 100 or above, 120 and 130, and the next case
     uses the last of them. */
  close(chip);
  print_chipinfo("dup2 chip after the first closed", dup2_chip);
  print_ret("dup of a bad descriptor", dup(-1));
  close(fdup_chip);
  close(dup3_chip);
  close(dup2_chip);
  close(spi);
}

/* Covers the sysfs side of the devices: attributes reached by bus, class and device number, then
   the links themselves, then refused ways of opening. The numbers 254 and 153 are written into the
   paths, so they have to agree with the device numbers the simulator gives out. */
static void group_sysfs(void) {
  struct stat st;
  print_read("read gpiochip0/dev", "/sys/bus/gpio/devices/gpiochip0/dev");
  print_read("read gpiochip1/uevent", "/sys/bus/gpio/devices/gpiochip1/uevent");
  print_read("read dev/char 254:1/dev", "/sys/dev/char/254:1/dev");
  print_read("read dev/char 153:0/uevent", "/sys/dev/char/153:0/uevent");
  print_read("read class spidev0.1/dev", "/sys/class/spidev/spidev0.1/dev");
  /* The kernel follows the gpiochip1 link before it applies "..", so this goes through the folder
     that holds the link's target, not back to /sys/bus/gpio/devices. */
  print_read("read through ..", "/sys/bus/gpio/devices/gpiochip1/../gpiochip0/dev");
  print_read("read missing chip", "/sys/bus/gpio/devices/gpiochip3/dev");
  print_read("read missing attribute", "/sys/bus/gpio/devices/gpiochip0/nothing");
  print_read("read missing number", "/sys/dev/char/254:7/dev");
  /* "dev" is a file, so a name below it is ENOTDIR to the kernel, unlike the ENOENT of a name that
     doesn't exist. */
  print_read("read below a file", "/sys/bus/gpio/devices/gpiochip0/dev/x");
  print_stat("lstat bus link", lstat("/sys/bus/gpio/devices/gpiochip0", &st), &st);
  print_stat("stat bus link", stat("/sys/bus/gpio/devices/gpiochip0", &st), &st);
  print_stat("stat attribute", stat("/sys/bus/gpio/devices/gpiochip0/dev", &st), &st);
  print_stat("lstat dev/char link", lstat("/sys/dev/char/153:1", &st), &st);
  print_link("readlink bus link", "/sys/bus/gpio/devices/gpiochip0");
  print_link("readlink dev/char link", "/sys/dev/char/254:1");
  print_link("readlink class link", "/sys/class/spidev/spidev0.0");
  /* Neither an attribute nor a device node is a symbolic link, and for those the kernel's
     readlink() answers EINVAL. */
  print_link("readlink attribute", "/sys/bus/gpio/devices/gpiochip0/dev");
  print_link("readlink device node", "/dev/gpiochip0");
  errno = 0;
  print_ret("open attribute for writing",
            open("/sys/bus/gpio/devices/gpiochip0/dev", O_WRONLY | O_CLOEXEC));
  /* O_DIRECTORY on a plain file is ENOTDIR, and O_NOFOLLOW on a path that ends in a symbolic link
     is ELOOP; the next case asks for the latter. */
  print_ret("open attribute O_DIRECTORY",
            open("/sys/bus/gpio/devices/gpiochip0/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  print_ret("open link O_NOFOLLOW", open("/sys/bus/gpio/devices/gpiochip0", O_RDONLY | O_NOFOLLOW));

  /* The descriptor of an attribute is a plain file: fstat, lseek, pread. */
  int fd = open("/sys/class/spidev/spidev0.1/uevent", O_RDONLY | O_CLOEXEC);
  char buf[64] = {0};
  /* A uevent text starts with "MAJOR=", 6 characters, so offset 6 is where the number begins. For
     major 153 the three characters printed below are "153". */
  long n = pread(fd, buf, sizeof buf - 1, 6);
  begin("pread uevent", n, errno);
  printf(",\"first\":\"%.3s\"", buf);
  end();
  close(fd);

  /* fopen, as a C program reads an attribute. */
  FILE* f = fopen("/sys/bus/gpio/devices/gpiochip1/dev", "re");
  char line[32] = {0};
  begin("fopen attribute", f != NULL && fgets(line, sizeof line, f) != NULL ? 0 : -1, errno);
  /* Drops the newline, which would break the JSON line. If nothing was read, the zeroed buffer
     gives an empty text. */
  line[strcspn(line, "\n")] = '\0';
  printf(",\"text\":\"%s\"", line);
  end();
  if (f != NULL) fclose(f);
  errno = 0;
  /* Mode "w" asks for more than write access: it also creates and truncates, so this goes down
     another path than the O_WRONLY open above. */
  f = fopen("/sys/bus/gpio/devices/gpiochip1/dev", "w");
  print_ret("fopen attribute for writing", f == NULL ? -1 : 0);
  if (f != NULL) fclose(f);
  f = fopen("/sys/bus/gpio/devices/gpiochip8/dev", "r");
  print_ret("fopen missing attribute", f == NULL ? -1 : 0);
  if (f != NULL) fclose(f);
}

static void group_open(void) {
  /* fopen of a device: its descriptor reaches the chip. */
  FILE* f = fopen("/dev/gpiochip1", "r+e");
  if (f != NULL) {
    /* The descriptor still belongs to the stream, so it is only borrowed here, and fclose() is
       what closes it. */
    print_chipinfo("fopen chip", fileno(f));
    fclose(f);
  } else {
    print_ret("fopen chip", -1);
  }
  errno = 0;
  f = fopen("/dev/gpiochip6", "r");
  print_ret("fopen missing chip", f == NULL ? -1 : 0);
  f = fopen("/dev/null", "r");
  print_ret("fopen real", f == NULL ? -1 : 0);
  if (f != NULL) fclose(f);

  /* openat() with a descriptor of /dev, and relative to /dev as the
   * current folder. */
  int dev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int chip = openat(dev, "gpiochip0", O_RDWR | O_CLOEXEC);
  print_chipinfo("openat /dev gpiochip0", chip);
  char path[64];
  char target[64] = {0};
  /* The file was opened by its short name, but the link in /proc must give the full path of the
     device. */
  snprintf(path, sizeof path, "/proc/self/fd/%d", chip);
  long n = readlink(path, target, sizeof target - 1);
  begin("openat names the device", n, errno);
  printf(",\"target\":\"%s\"", target);
  end();
  close(chip);
  errno = 0;
  print_ret("openat /dev missing", openat(dev, "gpiochip4", O_RDWR | O_CLOEXEC));
  struct stat st;
  print_stat("fstatat /dev spidev0.0", fstatat(dev, "spidev0.0", &st, 0), &st);
  print_stat("fstatat /dev real", fstatat(dev, "null", &st, 0), &st);
  /* Changes the current folder of the whole process, which AT_FDCWD and plain relative paths then
     start from. If chdir() fails, these cases are left out of the output. */
  if (chdir("/dev") == 0) {
    chip = openat(AT_FDCWD, "gpiochip1", O_RDWR | O_CLOEXEC);
    print_chipinfo("openat cwd gpiochip1", chip);
    close(chip);
    print_stat("stat relative in /dev", stat("spidev0.1", &st), &st);
    print_ret("access relative in /dev", access("gpiochip0", R_OK | W_OK));
  }
  /* Leaves /dev, so the same short name should no longer lead to a device. */
  if (chdir("/") == 0) {
    errno = 0;
    print_ret("openat cwd elsewhere", openat(AT_FDCWD, "gpiochip1", O_RDWR | O_CLOEXEC));
  }
  /* A short device name with the descriptor of a different folder: the name alone must not be
     enough to reach the chip. */
  int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  errno = 0;
  print_ret("openat other folder", openat(tmp, "gpiochip0", O_RDWR | O_CLOEXEC));
  close(tmp);
  close(dev);
}

/* Runs one group per process, so the current folder and descriptors that one group changes can't
   affect another. */
int main(int argc, char** argv) {
  /* Line buffering sends out each finished object even when standard output is a pipe, so if the
     program dies midway the cases already completed are kept. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* Without an argument the group is an empty string, which matches none of the names and ends in
     the error branch with status 2. */
  const char* group = argc > 1 ? argv[1] : "";
  if (strcmp(group, "stat") == 0) {
    group_stat();
  } else if (strcmp(group, "fds") == 0) {
    group_fds();
  } else if (strcmp(group, "sysfs") == 0) {
    group_sysfs();
  } else if (strcmp(group, "open") == 0) {
    group_open();
  } else {
    fprintf(stderr, "unknown group %s\n", group);
    return 2;
  }
  /* Status 0 means only that the group ran to its end. Failed calls show up in the printed "ret"
     and "errno", which the test has to compare itself. */
  return 0;
}
