#include "src/linux/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kavra::linux_io {

namespace {

struct ErrnoName {
  int number;
  std::string_view name;
};

// The symbolic names of the errors the device requests can give, and the
// common ones besides. glibc names them itself only from 2.32 on
// (strerrorname_np), newer than the oldest systems the module runs on.
#define KAVRA_ERRNO(name) \
  { name, #name }
constexpr ErrnoName kErrnoNames[] = {
    KAVRA_ERRNO(EPERM),      KAVRA_ERRNO(ENOENT),    KAVRA_ERRNO(ESRCH),
    KAVRA_ERRNO(EINTR),      KAVRA_ERRNO(EIO),       KAVRA_ERRNO(ENXIO),
    KAVRA_ERRNO(E2BIG),      KAVRA_ERRNO(ENOEXEC),   KAVRA_ERRNO(EBADF),
    KAVRA_ERRNO(ECHILD),     KAVRA_ERRNO(EAGAIN),    KAVRA_ERRNO(ENOMEM),
    KAVRA_ERRNO(EACCES),     KAVRA_ERRNO(EFAULT),    KAVRA_ERRNO(ENOTBLK),
    KAVRA_ERRNO(EBUSY),      KAVRA_ERRNO(EEXIST),    KAVRA_ERRNO(EXDEV),
    KAVRA_ERRNO(ENODEV),     KAVRA_ERRNO(ENOTDIR),   KAVRA_ERRNO(EISDIR),
    KAVRA_ERRNO(EINVAL),     KAVRA_ERRNO(ENFILE),    KAVRA_ERRNO(EMFILE),
    KAVRA_ERRNO(ENOTTY),     KAVRA_ERRNO(ETXTBSY),   KAVRA_ERRNO(EFBIG),
    KAVRA_ERRNO(ENOSPC),     KAVRA_ERRNO(ESPIPE),    KAVRA_ERRNO(EROFS),
    KAVRA_ERRNO(EMLINK),     KAVRA_ERRNO(EPIPE),     KAVRA_ERRNO(EDOM),
    KAVRA_ERRNO(ERANGE),     KAVRA_ERRNO(EDEADLK),   KAVRA_ERRNO(ENAMETOOLONG),
    KAVRA_ERRNO(ENOLCK),     KAVRA_ERRNO(ENOSYS),    KAVRA_ERRNO(ENOTEMPTY),
    KAVRA_ERRNO(ELOOP),      KAVRA_ERRNO(ENOMSG),    KAVRA_ERRNO(EIDRM),
    KAVRA_ERRNO(ENOSTR),     KAVRA_ERRNO(ENODATA),   KAVRA_ERRNO(ETIME),
    KAVRA_ERRNO(ENOSR),      KAVRA_ERRNO(ENOLINK),   KAVRA_ERRNO(EPROTO),
    KAVRA_ERRNO(EOVERFLOW),  KAVRA_ERRNO(EILSEQ),    KAVRA_ERRNO(EMSGSIZE),
    KAVRA_ERRNO(EOPNOTSUPP), KAVRA_ERRNO(ETIMEDOUT), KAVRA_ERRNO(ECANCELED),
    KAVRA_ERRNO(ENOMEDIUM),  KAVRA_ERRNO(EREMOTEIO), KAVRA_ERRNO(ESHUTDOWN),
    KAVRA_ERRNO(ENOTCONN),
};
#undef KAVRA_ERRNO

std::string_view errno_name(int error_number) {
  for (const ErrnoName& entry : kErrnoNames) {
    if (entry.number == error_number) return entry.name;
  }
  return "E?";
}

}  // namespace

std::string errno_text(int error_number) {
  char buffer[128];
  // The GNU form: the text may be a static string rather than the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  std::string text(errno_name(error_number));
  text += " (" + std::to_string(error_number) + "): ";
  text += description != nullptr ? description : "Unknown error";
  return text;
}

std::string request_failed(const char* request, const std::string& path, int error_number) {
  return std::string(request) + " on " + path + " failed: " + errno_text(error_number);
}

}  // namespace kavra::linux_io
