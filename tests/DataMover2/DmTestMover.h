#pragma once
// A data mover whose protected state the job-reporting and monitor tests set directly,
// standing in for what Init and the media mounts would have done.
#include <atomic>
#include <functional>

#include "DataMover2/DataMoverBase.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ZQMMreserveMount.h"

class DmTestMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_bCloudLaptopClient;
    using DataMoverBaseTapeCat::m_bInlineAuxCopyWriter;
    using DataMoverBaseTapeCat::m_bInvalidated;
    using DataMoverBaseTapeCat::m_bNoEventStream;
    using DataMoverBaseTapeCat::m_bRegisteredWithMonitor;
    using DataMoverBaseTapeCat::m_cargohostHostName;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_csDataMover;
    using DataMoverBaseTapeCat::m_csDataMoverMonitor;
    using DataMoverBaseTapeCat::m_iMediaAMId;
    using DataMoverBaseTapeCat::m_iMediaReserved;
    using DataMoverBaseTapeCat::m_iMediaType;
    using DataMoverBaseTapeCat::m_iMode;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_iRestoreTypeIndex;
    using DataMoverBaseTapeCat::m_jobContext;
    using DataMoverBaseTapeCat::m_mountPath;
    using DataMoverBaseTapeCat::m_pDataWriterMonitor;
    using DataMoverBaseTapeCat::m_pJobClient;
    using DataMoverBaseTapeCat::m_pMsgInstance;
    using DataMoverBaseTapeCat::m_userApplicationType;
    using DataMoverBaseTapeCat::m_zqmmReserveMount;
    using DataMoverBaseTapeCat::m_iErrorCode;

    explicit DmTestMover(int64_t jobId = 1001) { m_jobContext.jobId = jobId; }

    // A reserved and mounted volume, as the media mounts leave it.
    void Reserve(int mode, int32_t rid, int32_t volumeId = 7) {
        m_iMode = mode;
        m_cargohostClientName = "mh";
        if (!m_pMsgInstance) m_pMsgInstance = new MLMMessageInstance(m_jobContext.jobId);
        if (!m_zqmmReserveMount) m_zqmmReserveMount = new ZQMMreserveMount(m_pMsgInstance);
        ZQMMReservation r;
        r.reservationId = rid;
        r.volumeId = volumeId;
        m_zqmmReserveMount->SetReservation(r);
        m_jobContext.reservationId = rid;
        m_iVolumeId = volumeId;
        m_iDrivePoolId = 3;
        m_iMediaReserved = 1;
    }

    // A host call's hold of the mover: the entry lock, then the monitor lock `depth` times.
    void EnterLocks(int depth) {
        m_csDataMover.enter(true);
        for (int i = 0; i < depth; ++i) m_csDataMoverMonitor.enter(true);
    }
    void LeaveLocks(int depth) {
        for (int i = 0; i < depth; ++i) m_csDataMoverMonitor.leave();
        m_csDataMover.leave();
    }
    int UnregisterAsHost() {
        EnterLocks(1);
        int const rc = UnregisterFromMonitoringThread();
        LeaveLocks(1);
        return rc;
    }

    int InvalidDataWriterAndReleaseMediaResource(int reason) override {
        lastReason = reason;
        if (onInvalidate) onInvalidate();
        int const rc = DataMoverBaseTapeCat::InvalidDataWriterAndReleaseMediaResource(reason);
        ++invalidations;
        return rc;
    }

    std::atomic<int> invalidations{0};
    std::atomic<int> lastReason{0};
    // Runs on the monitor thread when it enters the invalidation, before the mover's lock.
    std::function<void()> onInvalidate;
};

// The central server's host name, which the job-manager clients need.
inline void SetCentralServer(char const* name = "cs") {
    ZQPlatformInfo info;
    info.setString(ZqRegNames::kCargohost, ZqRegNames::kArdhiverHostName, name);
}
