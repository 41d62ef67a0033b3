/*
 * Translates host error numbers into the engine's own numbering and stores engine errors in errno.
 * The two steps are separate: VOS_TrStdErrCode only returns the translated number, and a caller
 * that wants it kept passes it to VOS_ErrorNoSet. Because errno belongs to the calling thread and
 * is shared with the C library, a stored value must be read before another library call can
 * overwrite it.
 */
#include "platform/base/vos_errno.h"

#include <cerrno>

// The result is 0 whatever err is, so it says nothing about the error stored.
uint32_t VOS_ErrorNoSet(vos_errcode err) {
    // errno is an int; module errors above INT_MAX keep their bit pattern and
    // are read back through a cast to vos_errcode.
    errno = static_cast<int>(err);
    return 0;
}

namespace {

// Host errors that keep their Linux number (up to 43) and those that sit one
// below it (from ENOSTR upward). Anything absent maps to 4096.
vos_errcode translate_named(uint64_t e) {
    // The cases use the host's symbolic names while the results are fixed numbers, so a result
    // stays the same even where the host numbers its errors differently.
    switch (e) {
        case EPERM:
            return 1;
        case ENOENT:
            return 2;
        case ESRCH:
            return 3;
        case EINTR:
            return 4;
        case EIO:
            return 5;
        case ENXIO:
            return 6;
        case E2BIG:
            return 7;
        case ENOEXEC:
            return 8;
        case EBADF:
            return 9;
        case ECHILD:
            return 10;
        // EAGAIN, 11 on Linux, has no case here because VOS_TrStdErrCode answers it first; called
        // directly with it, this function would return the unknown code.
        case ENOMEM:
            return 12;
        case EACCES:
            return 13;
        case EFAULT:
            return 14;
        case ENOTBLK:
            return 15;
        case EBUSY:
            return 16;
        case EEXIST:
            return 17;
        case EXDEV:
            return 18;
        case ENODEV:
            return 19;
        case ENOTDIR:
            return 20;
        case EISDIR:
            return 21;
        case EINVAL:
            return 22;
        case ENFILE:
            return 23;
        case EMFILE:
            return 24;
        case ENOTTY:
            return 25;
        case ETXTBSY:
            return 26;
        case EFBIG:
            return 27;
        case ENOSPC:
            return 28;
        case ESPIPE:
            return 29;
        case EROFS:
            return 30;
        case EMLINK:
            return 31;
        case EPIPE:
            return 32;
        case EDOM:
            return 33;
        case ERANGE:
            return 34;
        case EDEADLK:
            return 35;
        case ENAMETOOLONG:
            return 36;
        case ENOLCK:
            return 37;
        case ENOSYS:
            return 38;
        case ENOTEMPTY:
            return 39;
        case ELOOP:
            return 40;
        case ENOMSG:
            return 42;
        case EIDRM:
            return 43;
        // From here on a result must not be taken for a Linux number: ENOSTR is 60 on Linux and
        // gives 59.
        case ENOSTR:
            return 59;
        case ENODATA:
            return 60;
        case ETIME:
            return 61;
        case ENOSR:
            return 62;
        case EREMOTE:
            return 65;
        case ENOLINK:
            return 66;
        case EPROTO:
            return 70;
        case EMULTIHOP:
            return 71;
        case EBADMSG:
            return 73;
        case EOVERFLOW:
            return 74;
        case EILSEQ:
            return 83;
        case EUSERS:
            return 86;
        case ENOTSOCK:
            return 87;
        case EDESTADDRREQ:
            return 88;
        case EMSGSIZE:
            return 89;
        case EPROTOTYPE:
            return 90;
        case ENOPROTOOPT:
            return 91;
        case EPROTONOSUPPORT:
            return 92;
        case ESOCKTNOSUPPORT:
            return 93;
        case EOPNOTSUPP:
            return 94;  // also ENOTSUP, the same number on Linux
        case EPFNOSUPPORT:
            return 95;
        case EAFNOSUPPORT:
            return 96;
        case EADDRINUSE:
            return 97;
        case EADDRNOTAVAIL:
            return 98;
        case ENETDOWN:
            return 99;
        case ENETUNREACH:
            return 100;
        case ENETRESET:
            return 101;
        case ECONNABORTED:
            return 102;
        case ECONNRESET:
            return 103;
        case ENOBUFS:
            return 104;
        case EISCONN:
            return 105;
        case ENOTCONN:
            return 106;
        case ESHUTDOWN:
            return 107;
        case ETOOMANYREFS:
            return 108;
        // On Linux ETIMEDOUT is 110 and gives 109, while 110 as a result means ECONNREFUSED, so
        // comparing a translated code with the host's constant picks the wrong error.
        case ETIMEDOUT:
            return 109;
        case ECONNREFUSED:
            return 110;
        case EHOSTDOWN:
            return 111;
        case EHOSTUNREACH:
            return 112;
        case EALREADY:
            return 113;
        case EINPROGRESS:
            return 114;
        case ESTALE:
            return 115;
        case EDQUOT:
            return 121;
        // Zero lands here too, so success must be ruled out before translating. So does a negative
        // int, which widens to a huge unsigned value.
        default:
            return VOS_ERRNO_UNKNOWN;
    }
}

}  // namespace

// The would-block test has to come before the table, which lacks that case. EDEADLK also gives 35,
// so the result alone cannot tell a deadlock from would-block.
vos_errcode VOS_TrStdErrCode(uint64_t host_err) {
    // Would-block keeps 35, the number every caller in the engine compares
    // with, although 35 is also the platform number of EDEADLK.
    if (host_err == EAGAIN || host_err == EWOULDBLOCK) {
        return VOS_ERRNO_AGAIN;
    }
    return translate_named(host_err);
}

// Discards the line without reading the format or its arguments, though callers still evaluate
// what they pass.
void VOS_LogWrite(uint32_t, uint16_t, uint16_t, const char *, uint16_t, const char *, ...) {}
