#pragma once
// A file on a data server (file-system type 2). Besides the file operations it offers
// its own whole-file lock, which a data server keeps for every client that reaches the
// file; this platform keeps it as an open-file-description lock on the local file.
#include "platform/fs/FileInterface.h"

class CDataServerFile : public CFileInterface {
public:
    explicit CDataServerFile(CFSInitParams const& params) : CFileInterface(params) {}

    // Shared or exclusive lock on the whole file, never waiting; EAGAIN while another
    // holder's lock conflicts.
    CYjError Lock(bool shared);
    CYjError Unlock();
};
