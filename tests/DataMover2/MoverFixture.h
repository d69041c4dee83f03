#pragma once
// A data mover whose protected state tests may read and set, and a fixture that gives each
// test its own platform home, working directory (where the program log lands) and
// central-server name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

class ProbeMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_bCheckDedupVolSize;
    using DataMoverBaseTapeCat::m_bChunkResponseCacheOn;
    using DataMoverBaseTapeCat::m_bCloseChunkImmediately;
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_bDirectSeek;
    using DataMoverBaseTapeCat::m_bErrorOccured;
    using DataMoverBaseTapeCat::m_bQuitFlag;
    using DataMoverBaseTapeCat::m_bStartMonitor;
    using DataMoverBaseTapeCat::m_bWriteRetryEnabled;
    using DataMoverBaseTapeCat::m_cargohostClientName;
    using DataMoverBaseTapeCat::m_cargohostHostName;
    using DataMoverBaseTapeCat::m_iChunkResponseCacheSize;
    using DataMoverBaseTapeCat::m_iErrorCode;
    using DataMoverBaseTapeCat::m_iMaxMountRetry;
    using DataMoverBaseTapeCat::m_iMaxReadRetry;
    using DataMoverBaseTapeCat::m_iMaxWriteRetry;
    using DataMoverBaseTapeCat::m_iMediaAMId;
    using DataMoverBaseTapeCat::m_iMediaGroupId;
    using DataMoverBaseTapeCat::m_iMediaType;
    using DataMoverBaseTapeCat::m_iMode;
    using DataMoverBaseTapeCat::m_iMonitorThreadRetryValue;
    using DataMoverBaseTapeCat::m_iMonitorThreadSleepMins;
    using DataMoverBaseTapeCat::m_iSourceCopyId;
    using DataMoverBaseTapeCat::m_iWaitBeforeChunkCloseSec;
    using DataMoverBaseTapeCat::m_jobContext;
    using DataMoverBaseTapeCat::m_jobModeFlags;
    using DataMoverBaseTapeCat::m_MediaObject;
    using DataMoverBaseTapeCat::m_pArchMgr;
    using DataMoverBaseTapeCat::m_perfCounters;
    using DataMoverBaseTapeCat::m_pMsgInstance;
    using DataMoverBaseTapeCat::m_pReadDiscardBuffer;
    using DataMoverBaseTapeCat::m_pSeekBuffer;
    using DataMoverBaseTapeCat::m_state;
    using DataMoverBaseTapeCat::m_stateTime;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::m_ullMaxArchFilesPerChunk;
    using DataMoverBaseTapeCat::m_userApplicationType;
    using DataMoverBaseTapeCat::m_zqmmReserveMount;
};

class MoverTest : public ZqTestEnv {
protected:
    static constexpr char kServer[] = "ahserver.lab";

    void SetUp() override {
        ZqTestEnv::SetUp();
        SetText(ZqRegNames::kArdhiverHostName, kServer);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << Log();
        ZqTestEnv::TearDown();
    }

    static void SetNumber(char const* name, long long value) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setNumber(ZqRegNames::kCargohost, name, static_cast<unsigned long>(value)), 0) << name;
    }
    static void SetText(char const* name, char const* value) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setString(ZqRegNames::kCargohost, name, value), 0) << name;
    }

    // The program log written so far.
    static std::string Log() { return zqtest::FileText("DrReader.log"); }
    // Whether a line of the program log ends in the text.
    static bool Logged(std::string const& text) { return Log().find(text + "\n") != std::string::npos; }

    // The pending causes the mover gave the job, in order.
    static std::vector<ZQJobClientCall> Causes() {
        std::vector<ZQJobClientCall> out;
        for (auto const& c : ZQJobClient::Calls())
            if (c.op == "setPendingCause") out.push_back(c);
        return out;
    }

    static DMInitParams Params(bool write, int mediaGroup, long long jobId, char const* client = "mediahost1") {
        DMInitParams p;
        p.bWriteMode = write;
        p.iMediaGroupId = mediaGroup;
        p.llJobId = jobId;
        p.iStreamId = 5;
        std::snprintf(p.szClientName, sizeof p.szClientName, "%s", client);
        std::snprintf(p.szJobToken, sizeof p.szJobToken, "%lld:1:1", jobId);
        return p;
    }

private:
};

// Streams on one media group of a fresh central database, on the manual clock and without
// the reservation monitor; disk volumes of the group live under mountPath.
template <int Group>
class MediaGroupTest : public MoverTest {
protected:
    static constexpr int kGroup = Group;

    void SetUp() override {
        MoverTest::SetUp();
        zqcontrol::Clock::SetManual();
        // The reservation monitor is a neighbour's; these streams run without it.
        SetNumber("DataMoverDoNotStartMonitoringThread", 1);
        mountPath = PathIn("mp1");
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
    }

    std::string mountPath;
};
