#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// A file opened for binary reading only when it is a regular file. Meshes and textures are
// named inside scene files and are read to their end: a FIFO without a writer would block the
// open, /dev/stdin would wait for a terminal, /dev/zero would never end, and a directory has
// no bytes. Such names are refused before reading, and the open itself never blocks.
class RegularFile {
  public:
    explicit RegularFile(const char* name)
    {
        // Look before opening, so devices are not even opened.
        struct stat st;
        if (!name || ::stat(name, &st) != 0) return;
        if (!S_ISREG(st.st_mode)) {
            not_regular = true;
            return;
        }
        // The name may have changed in between; check what was really opened.
        const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            not_regular = true;
            ::close(fd);
            return;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        file = ::fdopen(fd, "rb");
        if (!file) ::close(fd);
    }
    ~RegularFile()
    {
        if (file) std::fclose(file);
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Null when the file could not be opened or is not a regular file.
    std::FILE* get() const { return file; }
    // The name exists but is a directory, a device, a FIFO or a socket.
    bool notRegular() const { return not_regular; }

  private:
    std::FILE* file = nullptr;
    bool not_regular = false;
};
