// What keeps the qzaec tool from losing a user's files: an output that is
// one of the inputs (or another output) is refused before anything is read,
// and the temporary files the tool writes are removed when a signal
// (SIGINT, SIGTERM, SIGHUP, SIGPIPE) ends it, which then ends with that
// signal's usual status.
#pragma once

#include <string>
#include <vector>

namespace qz_tool {

struct NamedPath {
    std::string option;  // "--mic", "--out", ...
    std::string path;    // "-" (standard input or output) is never compared
};

// Throws ToolError (exit status 2) when an output is the same file as an
// input or as another output: the same device and inode, or the same path
// once resolved (symbolic links followed, "." and ".." taken out).
void refuse_shared_files(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

// Installs the handlers once; the signals' earlier dispositions are kept for
// the re-raise (a signal ignored by the caller stays ignored).
void remove_temporaries_on_signals();

// A temporary file the signal handler removes until it is released. Create
// it with create(), which runs mkstemp with the signals blocked, so that no
// file exists unregistered.
class Temporary {
public:
    Temporary() = default;
    ~Temporary();  // releases the slot (the file is the owner's to remove)
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // pattern ends in XXXXXX; returns the descriptor (-1 with errno on failure).
    int create(std::string& pattern);
    void release();  // the file is renamed or removed: the handler forgets it

private:
    int slot_ = -1;
};

}  // namespace qz_tool
