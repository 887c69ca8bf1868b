/* Declarations of the glibc 2.32 functions that src/linux/system_error.cpp
 * still calls, so that it compiles against the 2.31 headers of the prebuilt
 * binaries. The requirement check of `npm run prebuild` names them as
 * pending: a prebuilt add-on that calls them needs glibc 2.32 for its error
 * messages. Delete this file (and its -include in toolchain.js) once src/
 * no longer calls them. */
#ifdef __cplusplus
extern "C" {
#endif
const char *strerrorname_np(int errnum) __attribute__((__nothrow__, __leaf__));
const char *strerrordesc_np(int errnum) __attribute__((__nothrow__, __leaf__));
#ifdef __cplusplus
}
#endif
