#include <cerrno>

#include "base/records.hpp"

// Every stage that touches the file system reports through this one rule,
// so that the same failure gives the same status wherever it happens. A
// refused permission is 403. A name that leads nowhere is 404 when the
// target is looked up; once the lookup has found it, the same error means
// that what exists cannot be served, which is 403 too. Running out of
// descriptors or memory, an I/O error and everything else is the server's
// own fault, never the client's: 500.
int status_from_errno(int error, fs_stage stage) {
    switch (error) {
    case EACCES:
    case EPERM:
        return STATUS_FORBIDDEN;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return stage == FS_LOOKUP ? STATUS_NOT_FOUND : STATUS_FORBIDDEN;
    default:
        return STATUS_INTERNAL_SERVER_ERROR;
    }
}
