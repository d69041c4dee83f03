#pragma once
// Entry of an outside catalogue job: catalogues one tape, or every volume of a disk mount
// path, into a catalogue database, then exports that database as capture files. Each piece of
// work runs on a helper of its own that lives no longer than the call.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tape_catalog/TapeCatHelper.h"

struct _TapeCatTapeInp {
    std::string accessPath;  // device path of the drive; required
    int32_t startFM = 0;
    int32_t endFM = 0;
    bool isNdmp = false;  // ndmpInfo is used only then
    _TapeCatNdmpInfo ndmpInfo;
};

struct _TapeCatMagInp {
    std::string mountPath;  // with or without its "ZQ_MAGNETIC" folder; required
    uint64_t mediaId = 0;   // must not be 0
};

// Codes the catalogue job reads back from m_errorCode.
namespace TapeCatErr {
inline constexpr int kInput = 64004;
inline constexpr int kCatalog = 64005;
inline constexpr int kNoMountPath = 64008;
}  // namespace TapeCatErr

class ZqTapeCatalog {
public:
    ZqTapeCatalog();
    ZqTapeCatalog(int mediaType, unsigned long jobId);
    ~ZqTapeCatalog();
    ZqTapeCatalog(ZqTapeCatalog const&) = delete;
    ZqTapeCatalog& operator=(ZqTapeCatalog const&) = delete;

    void Initialize();
    bool CatalogTape(_TapeCatTapeInp input);
    bool CatalogMag(_TapeCatMagInp input);
    bool CreateMetaData(std::string location);
    std::list<std::string> GetVolumesInMountPath(std::string path);
    void SetErrorCode(int code) { m_errorCode = code; }
    int GetMediaId() const { return m_mediaId; }
    void SetEndOfTapeReached(bool reached) { m_endOfTapeReached = reached; }

    int32_t m_errorCode = 0;
    int32_t m_mediaType = 0;
    uint64_t m_jobId = 0;
    std::string m_catalogDbName;  // directory and base name; empty: derived from job and media
    EvDebug m_log;
    std::list<std::string> m_metadataFiles;
    int32_t m_mediaId = 0;
    bool m_endOfTapeReached = false;
    // The objects the passes over a mount path's volumes passed over as cut short by a stopped job.
    std::vector<std::string> m_cutShort;
    // The volumes of a mount path that held no archive file to catalogue, passed over.
    std::vector<std::string> m_volumesWithoutObjects;
    // Why the last CreateMetaData failed, as its helper said; empty after a success.
    std::string m_exportError;
};
