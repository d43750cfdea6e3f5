#pragma once

#include <cstdio>
#include <string>

// A file written under a temporary name in the target's folder and renamed over the target
// only when it is complete and closed, so the target is either the old file or the whole new
// one, never a cut-off mixture. Until then the temporary file is removed on every failure: by
// the destructor when a write fails or an exception passes, and by a handler when SIGINT,
// SIGTERM or SIGHUP ends the process. A file size limit makes writes fail (EFBIG) instead of
// killing the process, since SIGXFSZ is ignored while such files exist.
//
// A target that exists and is neither a regular file nor a folder (a pipe, a device) cannot be
// replaced by a rename; it is written in place.
class AtomicFile {
  public:
    // Creates the temporary file; on failure get() is null and error() holds errno.
    explicit AtomicFile(const std::string& target);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::FILE* get() const { return file; }
    int error() const { return saved_errno; }

    // Flushes, syncs, closes and renames the file over the target. False, with error() set
    // and the temporary file removed, when any of it fails; the target is then untouched.
    bool commit();

    // Why a file of this name could not be written, in the system's words ("No such file or
    // directory", "Permission denied", "Is a directory"), or empty when it can: the target
    // is not a folder, an existing target may be written, and its folder takes new files
    // (a temporary file is created there and removed again).
    static std::string whyNotWritable(const std::string& target);

    // The file a name denotes, for telling whether two names are the same file: the
    // resolved folder and the final name. Meaningful once whyNotWritable found nothing.
    static std::string identity(const std::string& target);

  private:
    void discard();

    std::string target_name; // the name renamed over (a link is followed to its file)
    std::string temp_name;   // empty when writing in place
    std::FILE* file = nullptr;
    int saved_errno = 0;
    int slot = -1; // where the handler finds temp_name
};
