#pragma once
// A chunk's SFile-container index edited in place, as damage on media would leave it.
#include <cstddef>
#include <functional>
#include <string>

#include "MediaFileSystem/SingleInstancerIndexFile.h"

namespace zqtest {

// Walks the index in the order written; an entry that `edit` changed (it returns true) is
// written back in its place. False when the index cannot be read or written.
inline bool EditSFileIndex(std::string const& path, CFSInitParams params,
                           std::function<bool(size_t, SSfileContainerIndexEntry&)> const& edit) {
    CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic> index(nullptr, &params);
    if (index.Open(path, 2).IsError()) return false;
    int64_t pos = -1;
    SSfileContainerIndexEntry e;
    bool ok = !index.GetFirstEntry(pos, e).IsError();
    for (size_t i = 0; ok && pos != -1; ++i) {
        if (edit(i, e))
            ok = !index.Seek(index.CalculateOffset(pos), 0).IsError() && !index.WriteEntry(e).IsError();
        ok = ok && !index.GetNextEntry(pos, e).IsError();
    }
    return !index.Close().IsError() && ok;
}

}  // namespace zqtest
