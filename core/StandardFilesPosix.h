#pragma once
// The POSIX side of GuardStandardFiles (core/Platform.h), kept free of Qt so
// that the simulator, which has no Qt, shares it.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// Standard input, output and error that are closed are opened on /dev/null, so
// that no file opened later becomes one of them; SIGPIPE is ignored, so that a
// write to a closed pipe fails instead of ending the program.
inline void GuardStandardFilesPosix() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as the lower ones are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}
