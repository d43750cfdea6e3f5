#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Temporary files the signal handler removes. The handler may only use async-signal-safe
// calls, so the names live in fixed buffers and are published with lock-free flags.
constexpr int kSlots = 16;
char g_paths[kSlots][PATH_MAX];
std::atomic<bool> g_claimed[kSlots];
std::atomic<bool> g_active[kSlots];

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporaries(int sig)
{
    const int saved = errno;
    for (int k = 0; k < kSlots; ++k) {
        if (g_active[k].load()) ::unlink(g_paths[k]);
    }
    // End the way the signal would have: it is blocked while this handler runs and is
    // delivered again, with its default action, as soon as the handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
    errno = saved;
}

// Installed once, and only over default dispositions: a signal the caller ignores (nohup) or
// handles itself is left alone.
void installHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : kEndingSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
                old.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = removeTemporaries;
            sigemptyset(&action.sa_mask);
            for (int other : kEndingSignals)
                sigaddset(&action.sa_mask, other);
            ::sigaction(sig, &action, nullptr);
        }
        // Past a file size limit a write then fails with EFBIG instead of killing the process.
        struct sigaction old {};
        if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
            old.sa_handler == SIG_DFL) {
            std::signal(SIGXFSZ, SIG_IGN);
        }
    });
}

void unregisterTemporary(int slot)
{
    if (slot < 0) return;
    g_active[slot].store(false);
    g_claimed[slot].store(false);
}

// Claims a slot for a name; the handler removes the file of that name from now on.
int registerTemporary(const std::string& path)
{
    if (path.size() >= PATH_MAX) return -1;
    for (int k = 0; k < kSlots; ++k) {
        bool expected = false;
        if (!g_claimed[k].compare_exchange_strong(expected, true)) continue;
        std::memcpy(g_paths[k], path.c_str(), path.size() + 1);
        g_active[k].store(true);
        return k;
    }
    return -1;
}

// Creates a new file of the pattern's name with its last six characters made unique. The
// name is known to the handler before the file exists, so no signal can come between the
// two and leave the file behind.
int createTemporary(std::string& name, int& slot)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static std::mutex random_mutex;
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(random_mutex);
            for (std::size_t k = name.size() - 6; k < name.size(); ++k)
                name[k] = letters[random() % (sizeof letters - 1)];
        }
        slot = registerTemporary(name);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        const int error = errno;
        unregisterTemporary(slot);
        slot = -1;
        errno = error;
        if (error != EEXIST) return -1;
    }
    return -1;
}

// The permission bits a file created by fopen would get.
mode_t newFileMode()
{
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return 0666 & ~mask;
}

std::string folderOf(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string baseOf(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The real path of an existing name, or empty.
std::string resolved(const std::string& name)
{
    char* real = ::realpath(name.empty() ? "." : name.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string result = real;
    std::free(real);
    return result;
}

} // namespace

AtomicFile::AtomicFile(const std::string& target) : target_name(target)
{
    installHandlers();

    // A link is followed, so that the file it points to is replaced and the link stays.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string real = resolved(target);
        if (!real.empty()) target_name = real;
    }
    const bool exists = ::stat(target_name.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        file = std::fopen(target_name.c_str(), "wb");
        if (file == nullptr) saved_errno = errno;
        return;
    }

    // A hidden name beside the target; the base is shortened so the name stays legal.
    std::string pattern =
        folderOf(target_name) + "." + baseOf(target_name).substr(0, 200) + ".XXXXXX";
    const int fd = createTemporary(pattern, slot);
    if (fd < 0) {
        saved_errno = errno;
        return;
    }
    temp_name = pattern;
    // The permissions of the file it replaces, or those of a newly created file.
    ::fchmod(fd, exists ? (st.st_mode & 07777) : newFileMode());
    file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        saved_errno = errno;
        ::close(fd);
        discard();
    }
}

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::discard()
{
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    if (!temp_name.empty()) {
        ::unlink(temp_name.c_str());
        temp_name.clear();
    }
    unregisterTemporary(slot);
    slot = -1;
}

bool AtomicFile::commit()
{
    if (file == nullptr) return false;
    // Closing writes the last buffered bytes, so its failure is a failed write too.
    std::FILE* closing = file;
    file = nullptr;
    if (std::fclose(closing) != 0 ||
        (!temp_name.empty() && std::rename(temp_name.c_str(), target_name.c_str()) != 0)) {
        saved_errno = errno;
        discard();
        return false;
    }
    temp_name.clear();
    unregisterTemporary(slot);
    slot = -1;
    return true;
}

std::string AtomicFile::whyNotWritable(const std::string& target)
{
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
        if (::access(target.c_str(), W_OK) != 0) return std::strerror(errno);
        if (!S_ISREG(st.st_mode)) return ""; // written in place
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    // The folder must take the temporary file; the probe removes itself.
    AtomicFile probe(target);
    return probe.get() != nullptr ? "" : std::strerror(probe.error());
}

std::string AtomicFile::identity(const std::string& target)
{
    const std::string real = resolved(target);
    if (!real.empty()) return real;
    const std::string folder = resolved(folderOf(target));
    return folder.empty() ? target : folder + "/" + baseOf(target);
}
