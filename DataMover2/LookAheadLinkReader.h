#pragma once
// The look-ahead link reader: reads the links of an archive file's range ahead of a restore.
#include <atomic>
#include <cstdint>

// Log level of the look-ahead family, one for the process; set while other readers'
// threads read it.
extern std::atomic<int> g_nLookAheadDebugLvl;

class CLookAheadLinkReader {
public:
    // Where a tag lies in the chunk metadata file and in the archive-file stream, and the
    // stream offset of the latest file-system header record; all ones means unset.
    struct SOffset {
        static constexpr uint64_t kUnset = ~uint64_t{0};

        SOffset() : MdOffset(kUnset), AfOffset(kUnset), FsOffset(kUnset) {}
        SOffset(uint64_t md, uint64_t af, uint64_t fs) : MdOffset(md), AfOffset(af), FsOffset(fs) {}
        bool operator==(SOffset const&) const = default;

        uint64_t MdOffset;
        uint64_t AfOffset;
        uint64_t FsOffset;
    };
};
