#pragma once
// The chunk collect file of a catalogue run: the list of a mount path's chunk files, one
// full path a line, written once by the pass and read back one line per chunk the run
// opens. The disk file system and the dedup store run the same pass, each with its own
// name filter.
#include <cstdio>
#include <functional>
#include <string>

#include "platform/base/YjError.h"

class CFSInterface;

namespace chunkcollect {

inline constexpr char kFileName[] = "ChunkCollectFile.Txt";
// Longest line the reader takes whole (path and line break).
inline constexpr size_t kMaxLine = 1024;

// "ChunkCollectFile.Txt" for run 0, else the run number and "_ChunkCollectFile.Txt"; in the
// process's working directory.
std::string FileName(int runNumber);

// Whether a file of that name belongs in the list.
using NameFilter = bool (*)(char const* name);
// Receives one line of text for the owner's log (entries left out and why).
using Note = std::function<void(std::string const&)>;

enum class Outcome {
    kWritten,       // the list is complete and open for reading at its start
    kCannotCreate,  // the file could not be created
    kWalkFailed,    // the walk or a write of the list failed
    kCannotReopen,  // the list could not be opened for reading
};

struct SPassResult {
    Outcome outcome = Outcome::kWritten;
    CYjError error;        // the failure's own error (kWalkFailed and the others)
    std::string fileName;  // the collect file's name
};

// Walks the folder, every level, through the mount path's interface and lists each
// regular file the filter accepts. Names holding a line break and paths too long for a
// line are left out with a note. The list is written to a file of its own and put in
// place whole, so a concurrent run with the same number never truncates a list another
// run is reading. handle is closed first, and holds the open list on kWritten only.
SPassResult Write(FILE*& handle, CFSInterface* fs, std::string const& folder, int runNumber, NameFilter accept,
                  Note const& note);

enum class ReadOutcome {
    kLine,       // path holds the next listed file
    kNoFile,     // no list is open
    kReadError,  // the list could not be read
    kEnd,        // every listed file was handed out
};
ReadOutcome NextLine(FILE* handle, std::string& path);

void Close(FILE*& handle);

}  // namespace chunkcollect
