#pragma once
// Fixture of the media file-system tests: a fresh platform home, volume 7 reserved on drive 3, the scripted medium.
#include <filesystem>
#include <memory>
#include <string>

#include <cerrno>
#include <functional>

#include "hostkit/ScriptedMedium.h"
#include "platform/base/YjError.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInitParams.h"
#include "platform/log/EvDebug.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/ZqTestEnv.h"

// A fresh platform home with a central server name, a reservation of volume 7 on drive 3
// and an empty media manager.
class MediaFsTest : public ZqTestEnv {
protected:
    static constexpr int kVol = 7;
    static constexpr int kDrive = 3;

    // The base runs first, so that the server name below is written into this test's own home. A
    // derived fixture has to call this before its own steps for the same reason.
    void SetUp() override {
        ZqTestEnv::SetUp();
        ZQMMStandin::Reset();
        ZQJobClient::ClearCalls();
        SetReg("sArdhiverHostName", "cs01");
        ctx.jobId = 4711;
        ZQMMReservation r;
        r.reservationId = 99;
        r.volumeId = kVol;
        r.blockSizeKB = 64;
        r.freeBytesKB = 5000;
        r.numFilesOnVolume = 3;
        reservation.SetReservation(r);
    }
    void TearDown() override {
        ZQMMStandin::Reset();
        ZQJobClient::ClearCalls();
        ZqTestEnv::TearDown();
    }

    // setString answers nonzero on success. A failed ASSERT here leaves only this helper, and the
    // calling test goes on.
    static void SetReg(char const* name, char const* value) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setString("Cargohost", name, value), 0);
    }
    static void SetRegNumber(char const* name, unsigned long value) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setNumber("Cargohost", name, value), 0);
    }
    static void DeleteReg(char const* name) {
        ZQPlatformInfo info;
        info.deleteValue("Cargohost", name);
    }

    // Mode 1 opens for writing and mode 2 for reading. The block holds pointers into the fixture,
    // so a changed reservation also shows through a block made earlier.
    MediaFsInitParams Params(int mode = 1) {
        MediaFsInitParams p;
        p.m_nVolId = kVol;
        p.m_nDomainId = 2;
        p.m_sAccessPath = "/mnt/vol7";
        p.m_pMsgInstance = &instance;
        p.m_nDriveId = kDrive;
        p.m_pReserveMount = &reservation;
        p.m_sMediaHostName = "mh01";
        p.m_sClientName = "client01";
        p.m_nDataMoverMode = mode;
        return p;
    }

    // The block size written here stays in the reservation for later media of the same test. A
    // failed Init is only reported, since a function with a result cannot use ASSERT, and the
    // medium is returned all the same.
    std::unique_ptr<ScriptedMedium> Ready(int blockKB = 64, int mode = 1) {
        auto r = reservation.Reservation();
        r.blockSizeKB = blockKB;
        reservation.SetReservation(r);
        auto fs = std::make_unique<ScriptedMedium>(&ctx);
        EXPECT_EQ(fs->Init(Params(mode), false), 0) << fs->ErrorText();
        return fs;
    }

    // The physical size stays 0, which suits a write; a test that reads sets the size of its data
    // itself.
    static MediaFSArchiveFileId_t Chunk(int kind = MediaFSArchiveFileId_t::KIND_CHUNK) {
        MediaFSArchiveFileId_t id;
        id.m_nKind = kind;
        id.m_nFileNumber = 4;
        id.m_nChunkHeaderVersion = 3;
        id.m_nPhysicalSize = 0;
        return id;
    }

    _JobContext ctx;
    MLMMessageInstance instance{4711};
    ZQMMreserveMount reservation;
};

// Volume 7 as a folder of a disk mount path in the platform home, and the parameter block
// of that mount path.
class VolumeFolderTest : public MediaFsTest {
protected:
    void SetUp() override {
        MediaFsTest::SetUp();
        // The folder name ends in the number of kVol and has to change with it.
        mountPath = PathIn("mp/ZQ_MAGNETIC");
        volume = mountPath + "/V_7";
        std::filesystem::create_directories(volume);
        fsParams.iType = 0;
        fsParams.Host.sPath = mountPath;
        fsParams.User.sUserName = "backup";
    }

    std::string mountPath;
    std::string volume;
    CFSInitParams fsParams;
};
